#include "provider/rtsp/xml.h"

#include "base/error.h"
#include "base/xml.h"
#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {

pugi::xml_node FindFirst(const pugi::xml_node& root, std::string_view name) {
  return root.find_node([&](const pugi::xml_node& n) { return base::IsXmlElement(n, name); });
}

void ParseXml(pugi::xml_document& doc, std::string_view body) {
  // pugixml never reads a DTD or expands entities other than the XML ones.
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype))
    throw Error("onvif: reply is not XML");
}

// Every element of that local name under root, in document order; iterative,
// so deeply nested replies cannot exhaust the stack.
void ForEachElement(const pugi::xml_node& root, std::string_view name, const std::function<void(const pugi::xml_node&)>& f) {
  pugi::xml_node n = root.first_child();
  while (n) {
    if (base::IsXmlElement(n, name)) f(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

std::string Text(const pugi::xml_node& n) { return std::string(Trim(n.child_value())); }

}  // namespace tavrel::provider::rtsp
