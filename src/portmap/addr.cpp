#include "portmap/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "portmap/socket_addr.h"

namespace tavrel::portmap {

std::string ToString(const Endpoint& e) { return base::JoinHostPort(e.address, e.port); }

std::vector<Address> LocalAddrs() {
  std::vector<Address> out;
  for (const base::InterfaceAddr& i : base::InterfaceAddrs()) {
    if (i.up && !i.loopback) out.push_back(i.address);
  }
  return out;
}

int CountGlobalIPv6() {
  int n = 0;
  for (const Address& a : LocalAddrs()) n += IsGlobalIPv6(a) ? 1 : 0;
  return n;
}

bool HasGlobalIPv6() { return CountGlobalIPv6() > 0; }

Address LocalAddrTowards(const Address& gateway) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(std::string("portmap: socket: ") + std::strerror(errno));
  SockaddrBuf to = ToSockaddr({Unmap(gateway), 5351});
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const bool ok = connect(fd, to.get(), to.len) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  const int err = errno;
  close(fd);
  if (!ok) throw Error(std::string("portmap: local address towards ") + gateway.to_string() + ": " + std::strerror(err));
  auto e = FromSockaddr(reinterpret_cast<const sockaddr*>(&local));
  if (!e) throw Error("portmap: local address towards " + gateway.to_string() + ": unreadable");
  return Unmap(e->address);
}

}  // namespace tavrel::portmap
