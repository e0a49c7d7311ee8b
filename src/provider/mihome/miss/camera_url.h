// The camera URL that a stream's dial gives the MISS client:
//   xiaomi://<camera ip>?vendor=cs2&model=...&device_public=<hex>&...
// It carries the hub's private key for this dial: it lives in memory only,
// and no error text made here quotes a value from it.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::provider::mihome::miss {

struct CameraUrl {
  std::string host;  // the camera's IP address (with ":port" when given)
  std::string did, model, vendor, transport, uid;
  std::string device_public, client_public, client_private, sign;  // hex, hex, hex, the cloud's text
  std::string channel, subtype, audio;                             // media start parameters
};

// Parses and checks a camera URL: scheme "xiaomi", a host, vendor "cs2" or
// "tutk" (else "miss: unsupported vendor <vendor>"), the keys
// device_public, client_public, client_private and sign present (uid too
// for tutk), the public key as hex, transport empty, "udp" or "tcp", no key
// twice. Throws tavrel::Error "miss: camera url: ..." naming the key at
// fault, never its value.
CameraUrl ParseCameraUrl(std::string_view url);

}  // namespace tavrel::provider::mihome::miss
