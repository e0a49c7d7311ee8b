// Address tests and the machine's view of its own network: interface
// addresses, the IPv4 default gateway and the local address towards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace tavrel::portmap {

// Addresses and their ranges are base's (base/ip.h).
using Address = base::IpAddress;
using base::IsCgnat;
using base::IsGlobalIPv6;
using base::IsPrivate;
using base::IsPublic;
using base::ParseIp;
using base::Unmap;

struct Endpoint {
  Address address;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// "1.2.3.4:5" or "[2001:db8::1]:5".
std::string ToString(const Endpoint& e);

// Addresses of every interface that is up and not loopback; empty when the
// interfaces cannot be listed.
std::vector<Address> LocalAddrs();
bool HasGlobalIPv6();
// How many of LocalAddrs() pass IsGlobalIPv6.
int CountGlobalIPv6();

// The next hop of the IPv4 default route with the lowest metric, read from
// the kernel's main routing table. Throws "portmap: no IPv4 default route".
Address DefaultGateway();
// The local address the system picks to reach `gateway` (a connected UDP
// socket towards its port 5351; nothing is sent). Throws on socket errors.
Address LocalAddrTowards(const Address& gateway);

}  // namespace tavrel::portmap
