#include "provider/mihome/api.h"

#include "base/json.h"

namespace tavrel::provider::mihome {
namespace {

json::Json Object(std::string_view result, std::string_view what) {
  json::Json doc = json::Parse(result);
  if (!doc.is_object()) throw json::DecodeError("mihome: " + std::string(what) + " is not a JSON object");
  return doc;
}

// A text member: absent or null is empty; another type is refused.
std::string Text(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw json::DecodeError("mihome: " + std::string(key) + " is not text");
  return it->get<std::string>();
}

bool Flag(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw json::DecodeError("mihome: " + std::string(key) + " is not true or false");
  return it->get<bool>();
}

int64_t Int(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw json::DecodeError("mihome: " + std::string(key) + " is not an integer");
  return it->get<int64_t>();
}

}  // namespace

bool IsCamera(std::string_view model) {
  return model.find(".camera.") != std::string_view::npos || model.find(".cateye.") != std::string_view::npos ||
         model.find(".feeder.") != std::string_view::npos;
}

DevicePage ParseDevicePage(std::string_view result, const std::string& region) {
  const json::Json doc = Object(result, "device list");
  DevicePage page;
  page.has_more = Flag(doc, "has_more");
  page.next_start_did = Text(doc, "next_start_did");
  auto list = doc.find("list");
  if (list == doc.end() || list->is_null()) return page;
  if (!list->is_array()) throw json::DecodeError("mihome: list is not a list");
  for (const auto& d : *list) {
    try {
      if (!d.is_object()) continue;
      provider::Camera c{.did = Text(d, "did"),
                         .name = Text(d, "name"),
                         .model = Text(d, "model"),
                         .mac = Text(d, "mac"),
                         .ip = Text(d, "localip"),
                         .online = Flag(d, "isOnline"),
                         .region = region,
                         .firmware = ""};
      if (auto extra = d.find("extra"); extra != d.end() && extra->is_object()) c.firmware = Text(*extra, "fw_version");
      if (!c.did.empty() && IsCamera(c.model)) page.cameras.push_back(std::move(c));
    } catch (const json::DecodeError&) {
      // One malformed device does not hide the others.
    }
  }
  return page;
}

VendorKeys ParseVendor(std::string_view result) {
  const json::Json doc = Object(result, "vendor answer");
  VendorKeys k;
  k.public_key = Text(doc, "public_key");
  k.sign = Text(doc, "sign");
  auto vendor = doc.find("vendor");
  if (vendor == doc.end() || !vendor->is_object()) throw json::DecodeError("mihome: vendor answer without vendor");
  k.vendor = Int(*vendor, "vendor");
  if (auto params = vendor->find("vendor_params"); params != vendor->end() && params->is_object())
    k.p2p_id = Text(*params, "p2p_id");
  return k;
}

DevicePass ParseDevicePass(std::string_view result) {
  const json::Json doc = Object(result, "device pass");
  return {Text(doc, "p2p_id"), Text(doc, "password"), Text(doc, "p2p_dev_public_key"), Text(doc, "signForAppData")};
}

std::vector<PropValue> ParseProps(std::string_view result) {
  const json::Json doc = json::Parse(result);
  if (!doc.is_array()) throw json::DecodeError("mihome: property answer is not a list");
  std::vector<PropValue> out;
  for (const auto& p : doc) {
    if (!p.is_object()) throw json::DecodeError("mihome: property answer entry is not an object");
    auto value = p.find("value");
    out.push_back({Int(p, "siid"), Int(p, "piid"), value == p.end() ? "null" : value->dump(), Int(p, "code")});
  }
  return out;
}

}  // namespace tavrel::provider::mihome
