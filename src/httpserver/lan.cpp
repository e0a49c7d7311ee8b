#include "httpserver/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tavrel::httpserver {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

bool InV4(const address_v4& ip, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (ip.to_uint() & mask) == (net & mask);
}

bool PrivateV4(const address_v4& ip) {
  return InV4(ip, 0x7f000000, 8) || InV4(ip, 0x0a000000, 8) || InV4(ip, 0xac100000, 12) ||
         InV4(ip, 0xc0a80000, 16) || InV4(ip, 0xa9fe0000, 16) || InV4(ip, 0x64400000, 10);
}

bool PrivateV6(const address_v6& ip) {
  auto b = ip.to_bytes();
  return ip.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::optional<IpAddress> FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    return address_v4(ntohl(sin.sin_addr.s_addr));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sin6.sin6_addr.s6_addr, 16);
    return address_v6(bytes, sin6.sin6_scope_id);
  }
  return std::nullopt;
}

template <typename GetName>
std::optional<IpAddress> SocketIp(int fd, GetName get) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return FromSockaddr(ss);
}

}  // namespace

bool PrivateAddr(const IpAddress& ip) {
  if (ip.is_v4()) return PrivateV4(ip.to_v4());
  const address_v6 v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return PrivateV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return PrivateV6(v6);
}

bool PrivateAddr(std::string_view ip) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(ip, ec);
  return !ec && PrivateAddr(parsed);
}

std::optional<IpAddress> LocalIp(int fd) { return SocketIp(fd, ::getsockname); }
std::optional<IpAddress> RemoteIp(int fd) { return SocketIp(fd, ::getpeername); }

std::vector<IpAddress> LanIps() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IpAddress> v4, v6;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    sockaddr_storage ss{};
    size_t len = ifa->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                 : ifa->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                        : 0;
    if (len == 0) continue;
    std::memcpy(&ss, ifa->ifa_addr, len);
    auto ip = FromSockaddr(ss);
    if (!ip || !PrivateAddr(*ip)) continue;
    if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
      v4.push_back(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6()));
    } else if (ip->is_v4()) {
      v4.push_back(*ip);
    } else if (!ip->to_v6().is_link_local()) {
      v6.push_back(*ip);
    }
  }
  ::freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::string JoinHostPort(const IpAddress& ip, uint16_t port) {
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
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
    if (local && PrivateAddr(*local) && !local->is_loopback()) return {JoinHostPort(*local, port), true};
  }
  if (auto ips = LanIps(); !ips.empty()) return {JoinHostPort(ips.front(), port), true};
  return {"127.0.0.1:" + std::to_string(port), false};
}

}  // namespace tavrel::httpserver
