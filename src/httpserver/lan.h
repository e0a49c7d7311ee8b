// Home-network addresses: which IP addresses count as the home network's,
// and the machine's own ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tavrel::httpserver {

using IpAddress = boost::asio::ip::address;

// Loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7),
// link-local unicast (169.254/16, fe80::/10) and 100.64/10 (carrier-grade
// NAT, overlay VPNs). An IPv4-mapped IPv6 address is judged as its IPv4
// address; a zone is ignored. Everything else is public, including the
// unspecified addresses and multicast.
bool PrivateAddr(const IpAddress& ip);
// The same for an address in text form; text that is no IP address is
// public.
bool PrivateAddr(std::string_view ip);

// The IP of a socket's local or remote end; nothing for sockets that are
// not IP sockets or have no such end.
std::optional<IpAddress> LocalIp(int fd);
std::optional<IpAddress> RemoteIp(int fd);

// The machine's home-network addresses on interfaces that are up and not
// loopback, IPv4 ones first, each family in the order found. IPv6
// link-local addresses are left out (IPv4 link-local ones are kept).
std::vector<IpAddress> LanIps();

// "host:port" under which this machine is reached on the home network, and
// whether the host is one of its home-network addresses: the address of the
// interface that leads outside when it is private and not loopback, else the
// first of LanIps ("[v6]:port" for IPv6), else "127.0.0.1:port" and false.
std::pair<std::string, bool> LanHostPort(uint16_t port);

// "ip:port", with brackets around an IPv6 address.
std::string JoinHostPort(const IpAddress& ip, uint16_t port);

}  // namespace tavrel::httpserver
