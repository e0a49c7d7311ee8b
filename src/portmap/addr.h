// Address tests and the machine's view of its own network: interface
// addresses, the IPv4 default gateway and the local address towards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tavrel::portmap {

using Address = boost::asio::ip::address;

struct Endpoint {
  Address address;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// An IPv4-mapped IPv6 address as its IPv4 address; others unchanged.
Address Unmap(const Address& a);
// A literal address (IPv4-mapped turned into IPv4); nullopt for anything else.
std::optional<Address> ParseAddress(std::string_view text);
// "1.2.3.4:5" or "[2001:db8::1]:5".
std::string ToString(const Endpoint& e);

// In 100.64.0.0/10.
bool IsCGNAT(const Address& a);
// 10/8, 172.16/12, 192.168/16, fc00::/7.
bool IsPrivate(const Address& a);
// Routable on the internet: not private, CGNAT, special-purpose or reserved.
bool IsPublic(const Address& a);
// In 2000::/3 and not documentation space; never IPv4 or IPv4-mapped.
bool IsGlobalIPv6(const Address& a);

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
