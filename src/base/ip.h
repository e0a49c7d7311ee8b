// IP addresses as this system judges them: literal parsing, the address
// ranges its callers tell apart, "host:port" texts, and the machine's own
// interface addresses.
//
// Each range test judges an IPv4-mapped IPv6 address as its IPv4 address
// and ignores a zone ("%eth0"). The meanings differ on purpose; pick the one
// that names the caller's question:
//
//   address        IsPrivate IsCgnat IsLinkLocal IsHomeNetwork IsPublic
//   10.1.2.3       yes       -       -           yes           -
//   100.64.1.7     -         yes     -           yes           -
//   169.254.1.1    -         -       yes         yes           -
//   127.0.0.1      -         -       -           yes           -
//   fd00::1        yes       -       -           yes           -
//   fe80::1%eth0   -         -       yes         yes           -
//   8.8.8.8        -         -       -           -             yes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

struct sockaddr;

namespace tavrel::base {

using IpAddress = boost::asio::ip::address;

// An IPv4-mapped IPv6 address as its IPv4 address; others unchanged.
IpAddress Unmap(const IpAddress& a);
// A literal IPv4 or IPv6 address, a zone allowed ("fe80::1%eth0"), with an
// IPv4-mapped one turned into IPv4; nullopt for anything else.
std::optional<IpAddress> ParseIp(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address (IPv6 with its
// scope); nullopt for other families and null.
std::optional<IpAddress> IpFromSockaddr(const sockaddr* sa);

// The private ranges: 10/8, 172.16/12, 192.168/16 and fc00::/7.
bool IsPrivate(const IpAddress& a);
// 100.64/10: carrier-grade NAT, and the overlay VPNs that borrow it.
bool IsCgnat(const IpAddress& a);
// 169.254/16 and fe80::/10 (the cloud metadata address among them).
bool IsLinkLocal(const IpAddress& a);
// Who a home-network listener serves: loopback, private, link-local and
// 100.64/10. Unspecified, multicast and everything else are not.
bool IsHomeNetwork(const IpAddress& a);
// An address the hub may dial as a camera: never loopback, link-local,
// unspecified or multicast; private unless `allow_public`.
bool IsCameraTarget(const IpAddress& a, bool allow_public);
// Routable on the internet: not private, CGNAT, link-local, loopback,
// unspecified, multicast, broadcast, reserved or documentation space.
bool IsPublic(const IpAddress& a);
// In 2000::/3 and not documentation space; never IPv4 or IPv4-mapped.
bool IsGlobalIPv6(const IpAddress& a);

// "host:port", the host in brackets when it holds a ':' (IPv6, with its
// zone when it has one).
std::string JoinHostPort(std::string_view host, int port);
std::string JoinHostPort(const IpAddress& ip, int port);
// Splits "host:port" or "[host]:port" (either part may be empty); nullopt
// without a port separator, with a stray colon or bracket, or with text
// between "]" and ":".
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);

// One address of one of the machine's network interfaces.
struct InterfaceAddr {
  std::string name;                  // "eth0"
  IpAddress address;                 // IPv6 link-local ones carry their zone
  std::optional<IpAddress> netmask;  // none when the system gives none
  bool up = false;
  bool loopback = false;
  bool multicast = false;
};
// Every IPv4 and IPv6 address of every interface, in the order the system
// lists them; empty when the list cannot be read.
std::vector<InterfaceAddr> InterfaceAddrs();

}  // namespace tavrel::base
