#include "portmap/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include "portmap/socket_addr.h"

namespace tavrel::portmap {

std::optional<uint16_t> ParsePort(std::string_view text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

std::vector<Address> ResolveHost(const std::string& host, Family family) {
  std::vector<Address> out;
  addrinfo hints{};
  hints.ai_family = family == Family::kV4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (auto e = FromSockaddr(i->ai_addr)) out.push_back(family == Family::kV4 ? Unmap(e->address) : e->address);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace tavrel::portmap
