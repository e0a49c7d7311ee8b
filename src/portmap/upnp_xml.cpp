#include "portmap/upnp_xml.h"

#include <pugixml.hpp>

#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "base/xml.h"

namespace tavrel::portmap {
namespace {

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local) {
  for (auto c : parent.children()) {
    if (base::IsXmlElement(c, local)) return c;
  }
  return {};
}

std::string Text(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

bool IsLeaf(const pugi::xml_node& n) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element) return false;
  }
  return true;
}

pugi::xml_parse_result Load(pugi::xml_document& doc, std::string_view xml) {
  return doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
}

// Fills `out` from a <device> element; embedded devices are read without
// recursion so a deeply nested document cannot exhaust the stack.
void ReadDevice(const pugi::xml_node& root, UpnpDevice& out) {
  std::vector<std::pair<pugi::xml_node, UpnpDevice*>> todo{{root, &out}};
  while (!todo.empty()) {
    auto [node, dev] = todo.back();
    todo.pop_back();
    dev->device_type = Text(Child(node, "deviceType"));
    for (auto s : Child(node, "serviceList").children()) {
      if (!base::IsXmlElement(s, "service")) continue;
      dev->services.push_back({Text(Child(s, "serviceType")), Text(Child(s, "controlURL"))});
    }
    std::vector<pugi::xml_node> embedded;
    for (auto d : Child(node, "deviceList").children()) {
      if (base::IsXmlElement(d, "device")) embedded.push_back(d);
    }
    dev->devices.resize(embedded.size());
    for (size_t i = 0; i < embedded.size(); ++i) todo.emplace_back(embedded[i], &dev->devices[i]);
  }
}

}  // namespace

const UpnpService* UpnpDevice::Find(std::string_view service_type) const {
  std::vector<const UpnpDevice*> todo{this};
  while (!todo.empty()) {
    const UpnpDevice* d = todo.back();
    todo.pop_back();
    for (const auto& s : d->services) {
      if (base::Trim(s.service_type) == service_type) return &s;
    }
    for (auto it = d->devices.rbegin(); it != d->devices.rend(); ++it) todo.push_back(&*it);
  }
  return nullptr;
}

UpnpRoot ParseDescription(std::string_view xml) {
  pugi::xml_document doc;
  const auto result = Load(doc, xml);
  if (!result) throw Error(result.description());
  const auto root = doc.document_element();
  UpnpRoot out;
  out.url_base = Text(Child(root, "URLBase"));
  ReadDevice(Child(root, "device"), out.device);
  return out;
}

XmlLeavesResult XmlLeaves(std::string_view xml) {
  XmlLeavesResult out;
  pugi::xml_document doc;
  const auto result = Load(doc, xml);
  if (!result && result.status != pugi::status_no_document_element) out.error = result.description();
  struct Walker : pugi::xml_tree_walker {
    std::map<std::string, std::string>* leaves;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element && IsLeaf(n))
        (*leaves)[std::string(base::XmlLocalName(n))] = base::Trim(Text(n));
      return true;
    }
  } walker;
  walker.leaves = &out.leaves;
  doc.traverse(walker);
  return out;
}

}  // namespace tavrel::portmap
