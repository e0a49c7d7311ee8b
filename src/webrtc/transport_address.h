// An IP address with a port, the unit every ICE, STUN and TURN exchange
// speaks of. Small and copyable; kept free of socket headers so the codecs
// can use it without pulling Asio in.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::webrtc {

struct TransportAddress {
  // IPv4 addresses fill the first four bytes; the rest stay zero.
  std::array<uint8_t, 16> ip{};
  bool v6 = false;
  uint16_t port = 0;

  // Parses a literal IPv4 or IPv6 address (no brackets, no zone); an
  // IPv4-mapped IPv6 address becomes IPv4.
  static std::optional<TransportAddress> Parse(std::string_view ip_text, uint16_t port);
  // From a socket address of family AF_INET or AF_INET6; nullopt otherwise.
  static std::optional<TransportAddress> FromSockaddr(const sockaddr* sa);
  // Fills `out` and returns the length to hand to sendto/bind.
  socklen_t ToSockaddr(sockaddr_storage* out) const;

  size_t IpSize() const { return v6 ? 16 : 4; }
  bool IsLoopback() const;
  std::string IpText() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string ToString() const;

  auto operator<=>(const TransportAddress&) const = default;
};

struct TransportAddressHash {
  size_t operator()(const TransportAddress& a) const noexcept;
};

}  // namespace tavrel::webrtc
