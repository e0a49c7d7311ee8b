#include "webrtc/listen_address.h"

#include <charconv>

namespace tavrel::webrtc {
namespace {

// Splits at the last ':' outside brackets; nothing when there is no port.
bool Split(std::string_view listen, std::string_view& host, std::string_view& port) {
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = listen.substr(0, colon);
  port = listen.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address has no port
  }
  return true;
}

}  // namespace

uint16_t ListenPort(std::string_view listen) {
  std::string_view host, port;
  if (!Split(listen, host, port) || port.empty()) return 0;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || end != port.data() + port.size() || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

}  // namespace tavrel::webrtc
