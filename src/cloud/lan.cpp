#include "cloud/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

namespace tavrel::cloud {
namespace {

constexpr size_t kMaxEndpoints = 8;

bool IsV4Mapped(const in6_addr& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

in_addr Unmap(const in6_addr& a) {
  in_addr v4;
  std::memcpy(&v4.s_addr, a.s6_addr + 12, 4);
  return v4;
}

}  // namespace

bool PrivateEndpoint(const in_addr& v4) {
  uint32_t a = ntohl(v4.s_addr);
  return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

bool PrivateEndpoint(const in6_addr& v6) {
  if (IsV4Mapped(v6)) return PrivateEndpoint(Unmap(v6));
  return (v6.s6_addr[0] & 0xfe) == 0xfc;
}

std::vector<Endpoint> LanEndpoints(int port) {
  std::vector<Endpoint> v4s;
  std::vector<Endpoint> v6s;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
      if (PrivateEndpoint(a) && ::inet_ntop(AF_INET, &a, text, sizeof text)) v4s.push_back({text, port});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (!PrivateEndpoint(a)) continue;
      if (IsV4Mapped(a)) {
        in_addr v4 = Unmap(a);
        if (::inet_ntop(AF_INET, &v4, text, sizeof text)) v4s.push_back({text, port});
      } else if (::inet_ntop(AF_INET6, &a, text, sizeof text)) {
        v6s.push_back({text, port});
      }
    }
  }
  ::freeifaddrs(list);
  v4s.insert(v4s.end(), v6s.begin(), v6s.end());
  if (v4s.size() > kMaxEndpoints) v4s.resize(kMaxEndpoints);
  return v4s;
}

}  // namespace tavrel::cloud
