// Conversions between Endpoint and the C socket address structures.
#pragma once

#include <sys/socket.h>

#include <optional>

#include "portmap/addr.h"

namespace tavrel::portmap {

struct SockaddrBuf {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// An IPv4 endpoint as sockaddr_in, an IPv6 one as sockaddr_in6.
SockaddrBuf ToSockaddr(const Endpoint& e);
// nullopt for families other than IPv4 and IPv6.
std::optional<Endpoint> FromSockaddr(const sockaddr* sa);

}  // namespace tavrel::portmap
