// The hub's addresses on the home network, as reported to the cloud.
#pragma once

#include <string>
#include <vector>

#include <netinet/in.h>

namespace tavrel::cloud {

struct Endpoint {
  std::string ip;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The private addresses of the interfaces that are up and not loopback,
// paired with port: IPv4 first, then IPv6, each in the order the system lists
// them, at most 8.
std::vector<Endpoint> LanEndpoints(int port);

// True for 10/8, 172.16/12, 192.168/16 and fc00::/7 (an IPv4-mapped IPv6
// address is judged as IPv4). Link-local, loopback, 100.64/10 and public
// addresses are not private here.
bool PrivateEndpoint(const in_addr& v4);
bool PrivateEndpoint(const in6_addr& v6);

}  // namespace tavrel::cloud
