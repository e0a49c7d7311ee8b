#include "base/ip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <initializer_list>

namespace tavrel::base {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

bool InV4(const address_v4& a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

bool InV6(const address_v6& a, std::initializer_list<uint8_t> prefix, int bits) {
  const auto bytes = a.to_bytes();
  auto p = prefix.begin();
  for (int i = 0; bits > 0; ++i, bits -= 8, ++p) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((bytes[i] & mask) != (*p & mask)) return false;
  }
  return true;
}

bool IsDocumentationV6(const address_v6& a) { return InV6(a, {0x20, 0x01, 0x0d, 0xb8}, 32); }

}  // namespace

std::optional<IpAddress> IpFromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    return address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
    return address_v6(bytes, sin6->sin6_scope_id);
  }
  return std::nullopt;
}

IpAddress Unmap(const IpAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  boost::system::error_code ec;
  const IpAddress a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmap(a);
}

bool IsPrivate(const IpAddress& addr) {
  const IpAddress a = Unmap(addr);
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return InV4(v4, V4(10, 0, 0, 0), 8) || InV4(v4, V4(172, 16, 0, 0), 12) || InV4(v4, V4(192, 168, 0, 0), 16);
  }
  return InV6(a.to_v6(), {0xfc}, 7);
}

bool IsCgnat(const IpAddress& addr) {
  const IpAddress a = Unmap(addr);
  return a.is_v4() && InV4(a.to_v4(), V4(100, 64, 0, 0), 10);
}

bool IsLinkLocal(const IpAddress& addr) {
  const IpAddress a = Unmap(addr);
  if (a.is_v4()) return InV4(a.to_v4(), V4(169, 254, 0, 0), 16);
  return a.to_v6().is_link_local();
}

bool IsHomeNetwork(const IpAddress& addr) {
  const IpAddress a = Unmap(addr);
  return a.is_loopback() || IsPrivate(a) || IsLinkLocal(a) || IsCgnat(a);
}

bool IsCameraTarget(const IpAddress& addr, bool allow_public) {
  const IpAddress a = Unmap(addr);
  if (a.is_loopback() || IsLinkLocal(a) || a.is_unspecified() || a.is_multicast()) return false;
  return allow_public || IsPrivate(a);
}

bool IsPublic(const IpAddress& addr) {
  const IpAddress a = Unmap(addr);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast() || IsPrivate(a) || IsCgnat(a) || IsLinkLocal(a)) {
    return false;
  }
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return !(v4 == address_v4::broadcast() || InV4(v4, V4(0, 0, 0, 0), 8) || InV4(v4, V4(192, 0, 0, 0), 24) ||
             InV4(v4, V4(198, 18, 0, 0), 15) || InV4(v4, V4(240, 0, 0, 0), 4));
  }
  return !IsDocumentationV6(a.to_v6());
}

bool IsGlobalIPv6(const IpAddress& a) {
  if (!a.is_v6() || a.to_v6().is_v4_mapped()) return false;
  return InV6(a.to_v6(), {0x20}, 3) && !IsDocumentationV6(a.to_v6());
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

std::string JoinHostPort(const IpAddress& ip, int port) { return JoinHostPort(ip.to_string(), port); }

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  std::string_view host, rest;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.starts_with(':') || host.find('[') != std::string_view::npos) return std::nullopt;
    rest.remove_prefix(1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    rest = text.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(rest));
}

std::vector<InterfaceAddr> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddr> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    auto address = IpFromSockaddr(i->ifa_addr);
    if (!address) continue;
    InterfaceAddr a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.address = *address;
    a.netmask = IpFromSockaddr(i->ifa_netmask);
    a.up = i->ifa_flags & IFF_UP;
    a.loopback = i->ifa_flags & IFF_LOOPBACK;
    a.multicast = i->ifa_flags & IFF_MULTICAST;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tavrel::base
