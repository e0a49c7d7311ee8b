// The Mi Home cloud's answers as the provider reads them: device list pages,
// camera keys (vendor look-up and device pass) and property values. Parsers
// of outside bytes: they take the `result` JSON text of a signed call and
// throw json::DecodeError for anything malformed, never crash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "provider/provider.h"

namespace tavrel::provider::mihome {

// Whether a model is a camera: holds ".camera.", ".cateye." or ".feeder.".
bool IsCamera(std::string_view model);

struct DevicePage {
  std::vector<provider::Camera> cameras;  // the page's cameras only
  bool has_more = false;
  std::string next_start_did;
};
// A device entry whose fields have the wrong types is left out.
DevicePage ParseDevicePage(std::string_view result, const std::string& region);

// "/v2/device/miss_get_vendor".
struct VendorKeys {
  int64_t vendor = 0;
  std::string p2p_id, public_key, sign;
};
VendorKeys ParseVendor(std::string_view result);

// "/device/devicepass".
struct DevicePass {
  std::string p2p_id, password, public_key, sign;
};
DevicePass ParseDevicePass(std::string_view result);

// One answer of "/miotspec/prop/get": code 0 when the value was read.
struct PropValue {
  int64_t siid = 0, piid = 0;
  std::string value;  // the value as JSON text
  int64_t code = 0;
};
std::vector<PropValue> ParseProps(std::string_view result);

}  // namespace tavrel::provider::mihome
