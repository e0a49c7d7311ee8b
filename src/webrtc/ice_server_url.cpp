#include "webrtc/ice_server_url.h"

#include <charconv>

namespace tavrel::webrtc {

std::optional<IceServerUrl> IceServerUrl::Parse(std::string_view url) {
  IceServerUrl u;
  std::string_view rest;
  if (url.starts_with("stun:")) {
    u.scheme = Scheme::kStun;
    rest = url.substr(5);
  } else if (url.starts_with("stuns:")) {
    u.scheme = Scheme::kStuns;
    rest = url.substr(6);
  } else if (url.starts_with("turn:")) {
    u.scheme = Scheme::kTurn;
    rest = url.substr(5);
  } else if (url.starts_with("turns:")) {
    u.scheme = Scheme::kTurns;
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  bool secure = u.scheme == Scheme::kStuns || u.scheme == Scheme::kTurns;
  u.port = secure ? 5349 : 3478;
  u.transport = secure ? Transport::kTls : Transport::kUdp;

  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    u.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (u.host.empty() || u.host.size() > 253) return std::nullopt;
  if (!port.empty() || rest.ends_with(":")) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
    if (ec != std::errc() || end != port.data() + port.size() || u.port == 0) return std::nullopt;
  }
  if (!query.empty()) {
    if (!u.IsTurn()) return std::nullopt;
    if (query == "transport=udp" && !secure) {
      u.transport = Transport::kUdp;
    } else if (query == "transport=tcp") {
      u.transport = secure ? Transport::kTls : Transport::kTcp;
    } else {
      return std::nullopt;
    }
  }
  return u;
}

}  // namespace tavrel::webrtc
