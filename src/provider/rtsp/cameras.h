// The cameras the owner entered by hand: one row each in the store's manual
// camera table, the name, model and brand in the clear and the connection
// (stream URLs, user name, password) sealed. Validation of what the owner
// types, the editable view of a record (never with its password), the
// camera list with reachability, the stream levels a camera offers and the
// dial target of a camera and quality. Connection and Camera are the
// provider contract's; a Connection given back never holds the password.
//
// Errors: Invalid (a message for the user), the store's kErrNotFound for an
// unknown camera or a row of another provider, kErrConnectionDamaged for a
// record that cannot be opened, the store's own errors unchanged. No error
// text holds a password or a sealed text. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "provider/provider.h"
#include "provider/rtsp/address.h"
#include "provider/rtsp/seal.h"

namespace tavrel::store {
class Store;
}

namespace tavrel::provider::rtsp {

inline constexpr std::string_view kProviderId = "rtsp";

struct CamerasOptions {
  store::Store* store = nullptr;
  TargetPolicy policy;
  base::Clock* clock = nullptr;  // row times; default: base::SystemClock()
  // Reachability of an address (default: a 2 s TCP connection).
  std::function<bool(const std::string& ip, uint16_t port)> probe;
  // An onvif:// URL (with credentials) to the RTSP URL of its profile
  // `subtype` (default: the device's ONVIF media service).
  std::function<std::string(const std::string& onvif_url)> resolve;
  // An onvif:// URL to the number of the device's media profiles.
  std::function<int(const std::string& onvif_url)> profiles;
};

// Where to dial one camera stream: the URL with credentials, its host
// replaced by the checked address.
struct DialTarget {
  std::string url;
};

class Cameras {
 public:
  explicit Cameras(CamerasOptions options);

  Camera Add(const Connection& c);
  // `password`: none keeps the stored password.
  Camera Update(std::string_view id, const Connection& c, std::optional<std::string> password);
  void Remove(std::string_view id);
  Connection Get(std::string_view id);
  // Every camera of this provider, oldest first, reachability tested in parallel.
  std::vector<Camera> List();
  // "main", "sub" with an SD URL, and "p0".."p5" of an ONVIF device.
  std::vector<std::string> StreamLevels(std::string_view id);
  // model + "|" + 12 hex digits over the stream URLs; `model` alone when the
  // camera cannot be loaded.
  std::string StreamFingerprint(std::string_view id, const std::string& model);
  // The URL to dial for a quality ("main", "sub", "sd", "p0".."p5", ...).
  DialTarget Target(std::string_view id, std::string_view quality);

 private:
  struct Record;
  Record Load(std::string_view id);
  std::string SealRecord(const std::string& id, const Record& r);
  Record Prepare(const Connection& c, std::optional<std::string> password, const Record& stored);
  void CheckLiteral(const std::string& url);
  std::string CheckedUrl(const std::string& url, const Record& r);

  CamerasOptions opts_;
  Sealer sealer_;
};

// Helpers exposed for tests.
bool ValidName(std::string_view name);
// Host and port of a camera URL (default ports 80 onvif, 322 rtsps, 554 rtsp).
std::pair<std::string, uint16_t> UrlHostPort(const std::string& url);

}  // namespace tavrel::provider::rtsp
