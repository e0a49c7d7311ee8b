#include "portmap/socket_addr.h"

#include <netinet/in.h>

#include <cstring>

namespace tavrel::portmap {

SockaddrBuf ToSockaddr(const Endpoint& e) {
  SockaddrBuf out;
  if (e.address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(e.port);
    const auto bytes = e.address.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    out.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(e.port);
    const auto v6 = e.address.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    sin6->sin6_scope_id = v6.scope_id();
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

std::optional<Endpoint> FromSockaddr(const sockaddr* sa) {
  const auto address = base::IpFromSockaddr(sa);
  if (!address) return std::nullopt;
  const uint16_t port = sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                                 : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
  return Endpoint{*address, ntohs(port)};
}

}  // namespace tavrel::portmap
