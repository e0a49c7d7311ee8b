#include "provider/mihome/api.h"

#include "base/json.h"
#include "provider/mihome/fields.h"

namespace tavrel::provider::mihome {
bool IsCamera(std::string_view model) {
  return model.find(".camera.") != std::string_view::npos || model.find(".cateye.") != std::string_view::npos ||
         model.find(".feeder.") != std::string_view::npos;
}

DevicePage ParseDevicePage(std::string_view result, const std::string& region) {
  const json::Json doc = ParseObject(result, "device list");
  DevicePage page;
  page.has_more = OptFlag(doc, "has_more");
  page.next_start_did = OptText(doc, "next_start_did");
  for (const auto& d : OptList(doc, "list")) {
    try {
      if (!d.is_object()) continue;
      provider::Camera c{.did = OptText(d, "did"),
                         .name = OptText(d, "name"),
                         .model = OptText(d, "model"),
                         .mac = OptText(d, "mac"),
                         .ip = OptText(d, "localip"),
                         .online = OptFlag(d, "isOnline"),
                         .region = region,
                         .firmware = ""};
      if (auto extra = d.find("extra"); extra != d.end() && extra->is_object())
        c.firmware = OptText(*extra, "fw_version");
      if (!c.did.empty() && IsCamera(c.model)) page.cameras.push_back(std::move(c));
    } catch (const json::DecodeError&) {
      // One malformed device does not hide the others.
    }
  }
  return page;
}

VendorKeys ParseVendor(std::string_view result) {
  const json::Json doc = ParseObject(result, "vendor answer");
  VendorKeys k;
  k.public_key = OptText(doc, "public_key");
  k.sign = OptText(doc, "sign");
  auto vendor = doc.find("vendor");
  if (vendor == doc.end() || !vendor->is_object()) throw json::DecodeError("mihome: vendor answer without vendor");
  k.vendor = OptInt(*vendor, "vendor");
  if (auto params = vendor->find("vendor_params"); params != vendor->end() && params->is_object())
    k.p2p_id = OptText(*params, "p2p_id");
  return k;
}

DevicePass ParseDevicePass(std::string_view result) {
  const json::Json doc = ParseObject(result, "device pass");
  return {OptText(doc, "p2p_id"), OptText(doc, "password"), OptText(doc, "p2p_dev_public_key"),
          OptText(doc, "signForAppData")};
}

std::vector<PropValue> ParseProps(std::string_view result) {
  const json::Json doc = json::Parse(result);
  if (!doc.is_array()) throw json::DecodeError("mihome: property answer is not a list");
  std::vector<PropValue> out;
  for (const auto& p : doc) {
    if (!p.is_object()) throw json::DecodeError("mihome: property answer entry is not an object");
    auto value = p.find("value");
    out.push_back({OptInt(p, "siid"), OptInt(p, "piid"), value == p.end() ? "null" : value->dump(), OptInt(p, "code")});
  }
  return out;
}

}  // namespace tavrel::provider::mihome
