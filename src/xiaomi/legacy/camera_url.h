// The camera URL the Mi Home dial builds for a legacy camera:
// "xiaomi://<ip>?model=...&uid=...&password=..." or, for cameras the cloud
// signed, "...&sign=...&client_public=...&client_private=...&device_public=...",
// with "subtype" for the quality. Holds secrets: never log one.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::xiaomi::legacy {

struct CameraUrl {
  std::string host;  // "ip" or "ip:port", as the TUTK dial takes it
  std::string did, model, uid, password, subtype;
  bool has_sign = false;  // the URL carried "sign" (the cloud signed the camera)
  std::string sign, client_public, client_private, device_public;
};

// Each key's first value; absent keys are empty. Throws kErrBadUrl for text
// that is no URL or has no host.
CameraUrl ParseCameraUrl(std::string_view url);

}  // namespace tavrel::xiaomi::legacy
