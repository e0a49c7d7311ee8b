// Home-network addresses: which IP addresses count as the home network's,
// and the machine's own ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"

namespace tavrel::httpserver {

// What counts as the home network is base::IsHomeNetwork: loopback,
// private, link-local and 100.64/10.
using base::IpAddress;
using base::JoinHostPort;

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

// "host:port" under which a listener bound to `bound` ("host:port", as
// Listener::Address gives it) is reached: LanHostPort of its port when the
// host is a wildcard (0.0.0.0, ::), else bound as it is.
std::string ReachableHostPort(std::string_view bound);

}  // namespace tavrel::httpserver
