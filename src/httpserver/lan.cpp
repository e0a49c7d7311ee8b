#include "httpserver/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace tavrel::httpserver {
namespace {

template <typename GetName>
std::optional<IpAddress> SocketIp(int fd, GetName get) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return base::IpFromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

}  // namespace

std::optional<IpAddress> LocalIp(int fd) { return SocketIp(fd, ::getsockname); }
std::optional<IpAddress> RemoteIp(int fd) { return SocketIp(fd, ::getpeername); }

std::vector<IpAddress> LanIps() {
  std::vector<IpAddress> v4, v6;
  for (const base::InterfaceAddr& i : base::InterfaceAddrs()) {
    if (!i.netmask || !i.up || i.loopback || !base::IsHomeNetwork(i.address)) continue;
    const IpAddress ip = base::Unmap(i.address);
    if (ip.is_v4()) {
      v4.push_back(ip);
    } else if (!ip.to_v6().is_link_local()) {
      v6.push_back(ip);
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::pair<std::string, bool> LanHostPort(uint16_t port) {
  // A UDP connect sends nothing; it only makes the kernel pick the
  // interface that leads outside.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0xc0000201);  // 192.0.2.1, a documentation address
    std::optional<IpAddress> local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) local = LocalIp(fd);
    ::close(fd);
    if (local && base::IsHomeNetwork(*local) && !local->is_loopback()) return {JoinHostPort(*local, port), true};
  }
  if (auto ips = LanIps(); !ips.empty()) return {JoinHostPort(ips.front(), port), true};
  return {"127.0.0.1:" + std::to_string(port), false};
}

std::string ReachableHostPort(std::string_view bound) {
  const auto split = base::SplitHostPort(bound);
  if (!split) return std::string(bound);
  const auto ip = base::ParseIp(split->first);
  const std::string& port = split->second;
  uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!ip || !ip->is_unspecified() || ec != std::errc() || end != port.data() + port.size()) {
    return std::string(bound);
  }
  return LanHostPort(number).first;
}

}  // namespace tavrel::httpserver
