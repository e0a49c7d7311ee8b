#include "xiaomi/legacy/camera_url.h"

#include <boost/url.hpp>

#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {

CameraUrl ParseCameraUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error::Detailed(kErrBadUrl, ": not a url");
  if (parsed->host().empty()) throw Error::Detailed(kErrBadUrl, ": no host");
  CameraUrl u;
  u.host = parsed->host();
  if (parsed->has_port()) u.host += ":" + std::string(parsed->port());
  const std::pair<const char*, std::string*> keys[] = {
      {"did", &u.did},
      {"model", &u.model},
      {"uid", &u.uid},
      {"password", &u.password},
      {"subtype", &u.subtype},
      {"sign", &u.sign},
      {"client_public", &u.client_public},
      {"client_private", &u.client_private},
      {"device_public", &u.device_public},
  };
  for (const auto& [key, value] : keys) {
    auto it = parsed->params().find(key);
    if (it == parsed->params().end()) continue;
    *value = (*it).value;
    if (std::string_view(key) == "sign") u.has_sign = true;
  }
  return u;
}

}  // namespace tavrel::xiaomi::legacy
