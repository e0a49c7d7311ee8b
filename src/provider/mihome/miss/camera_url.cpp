#include "provider/mihome/miss/camera_url.h"

#include <boost/url/parse.hpp>

#include <map>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::provider::mihome::miss {
namespace {

[[noreturn]] void Fail(std::string_view what) { throw Error("miss: camera url: " + std::string(what)); }

// Vendor names are printed; anything but a short plain word is shown as "?".
std::string Printable(std::string_view s) {
  if (s.size() > 16) return "?";
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "?";
  }
  return std::string(s);
}

}  // namespace

CameraUrl ParseCameraUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) Fail("not a URL");
  const auto& u = *parsed;
  if (u.scheme() != "xiaomi") Fail("scheme is not xiaomi");
  CameraUrl c;
  c.host = u.encoded_host_and_port();
  if (u.host().empty()) Fail("no camera address");
  std::map<std::string, std::string*> keys{{"did", &c.did},
                                           {"model", &c.model},
                                           {"vendor", &c.vendor},
                                           {"transport", &c.transport},
                                           {"uid", &c.uid},
                                           {"device_public", &c.device_public},
                                           {"client_public", &c.client_public},
                                           {"client_private", &c.client_private},
                                           {"sign", &c.sign},
                                           {"channel", &c.channel},
                                           {"subtype", &c.subtype},
                                           {"audio", &c.audio}};
  std::map<std::string, bool> seen;
  for (const auto& param : u.params()) {
    auto it = keys.find(param.key);
    if (it == keys.end()) continue;
    if (seen[param.key]) Fail(param.key + " given twice");
    seen[param.key] = true;
    *it->second = param.value;
  }
  if (c.vendor != "cs2" && c.vendor != "tutk") throw Error("miss: unsupported vendor " + Printable(c.vendor));
  for (const char* key : {"device_public", "client_public", "client_private", "sign"}) {
    if (keys[key]->empty()) Fail(std::string("missing ") + key);
  }
  if (c.vendor == "tutk" && c.uid.empty()) Fail("missing uid");
  if (!base::HexDecode(c.client_public)) Fail("client_public is not hex");
  if (!c.transport.empty() && c.transport != "udp" && c.transport != "tcp") Fail("transport is not udp or tcp");
  return c;
}

}  // namespace tavrel::provider::mihome::miss
