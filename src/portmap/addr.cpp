#include "portmap/addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "portmap/socket_addr.h"

namespace tavrel::portmap {
namespace {

bool InV4(const boost::asio::ip::address_v4& a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == net;
}

bool InV6(const boost::asio::ip::address_v6& a, std::initializer_list<uint8_t> prefix, int bits) {
  const auto bytes = a.to_bytes();
  auto p = prefix.begin();
  for (int i = 0; bits > 0; ++i, bits -= 8, ++p) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((bytes[i] & mask) != (*p & mask)) return false;
  }
  return true;
}

uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

}  // namespace

Address Unmap(const Address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::optional<Address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  const Address a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmap(a);
}

std::string ToString(const Endpoint& e) {
  if (e.address.is_v6()) return "[" + e.address.to_string() + "]:" + std::to_string(e.port);
  return e.address.to_string() + ":" + std::to_string(e.port);
}

bool IsCGNAT(const Address& addr) {
  const Address a = Unmap(addr);
  return a.is_v4() && InV4(a.to_v4(), V4(100, 64, 0, 0), 10);
}

bool IsPrivate(const Address& addr) {
  const Address a = Unmap(addr);
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return InV4(v4, V4(10, 0, 0, 0), 8) || InV4(v4, V4(172, 16, 0, 0), 12) || InV4(v4, V4(192, 168, 0, 0), 16);
  }
  return InV6(a.to_v6(), {0xfc}, 7);
}

bool IsPublic(const Address& addr) {
  const Address a = Unmap(addr);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast() || IsPrivate(a) || IsCGNAT(a)) return false;
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return !(InV4(v4, V4(169, 254, 0, 0), 16) || v4 == boost::asio::ip::address_v4::broadcast() ||
             InV4(v4, V4(0, 0, 0, 0), 8) || InV4(v4, V4(192, 0, 0, 0), 24) || InV4(v4, V4(198, 18, 0, 0), 15) ||
             InV4(v4, V4(240, 0, 0, 0), 4));
  }
  const auto v6 = a.to_v6();
  return !(v6.is_link_local() || InV6(v6, {0x20, 0x01, 0x0d, 0xb8}, 32));
}

bool IsGlobalIPv6(const Address& a) {
  if (!a.is_v6() || a.to_v6().is_v4_mapped()) return false;
  const auto v6 = a.to_v6();
  return InV6(v6, {0x20}, 3) && !InV6(v6, {0x20, 0x01, 0x0d, 0xb8}, 32);
}

std::vector<Address> LocalAddrs() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (auto e = FromSockaddr(i->ifa_addr)) out.push_back(e->address);
  }
  freeifaddrs(list);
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
