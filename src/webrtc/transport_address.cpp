#include "webrtc/transport_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tavrel::webrtc {
namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

std::optional<TransportAddress> TransportAddress::Parse(std::string_view ip_text, uint16_t port) {
  if (ip_text.empty() || ip_text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, ip_text.data(), ip_text.size());
  buf[ip_text.size()] = '\0';
  TransportAddress a;
  a.port = port;
  if (inet_pton(AF_INET, buf, a.ip.data()) == 1) return a;
  if (inet_pton(AF_INET6, buf, a.ip.data()) != 1) return std::nullopt;
  if (std::memcmp(a.ip.data(), kMappedPrefix, 12) == 0) {
    std::memmove(a.ip.data(), a.ip.data() + 12, 4);
    std::memset(a.ip.data() + 4, 0, 12);
    return a;
  }
  a.v6 = true;
  return a;
}

std::optional<TransportAddress> TransportAddress::FromSockaddr(const sockaddr* sa) {
  TransportAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &in->sin_addr, 4);
    a.port = ntohs(in->sin_port);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.port = ntohs(in6->sin6_port);
    if (std::memcmp(&in6->sin6_addr, kMappedPrefix, 12) == 0) {
      std::memcpy(a.ip.data(), reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, 4);
      return a;
    }
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

socklen_t TransportAddress::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof(*out));
  if (!v6) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

bool TransportAddress::IsLoopback() const {
  if (!v6) return ip[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoop;
}

std::string TransportAddress::IpText() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof(buf));
  return buf;
}

std::string TransportAddress::ToString() const {
  if (v6) return "[" + IpText() + "]:" + std::to_string(port);
  return IpText() + ":" + std::to_string(port);
}

size_t TransportAddressHash::operator()(const TransportAddress& a) const noexcept {
  // FNV-1a over the bytes that matter.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (size_t i = 0; i < a.IpSize(); ++i) mix(a.ip[i]);
  mix(static_cast<uint8_t>(a.port >> 8));
  mix(static_cast<uint8_t>(a.port));
  mix(a.v6);
  return static_cast<size_t>(h);
}

}  // namespace tavrel::webrtc
