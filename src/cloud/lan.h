// The hub's addresses on the home network, as reported to the cloud.
#pragma once

#include <string>
#include <vector>

namespace tavrel::cloud {

struct Endpoint {
  std::string ip;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The private addresses (base::IsPrivate: 10/8, 172.16/12, 192.168/16,
// fc00::/7; not link-local, loopback or 100.64/10) of the interfaces that
// are up and not loopback,
// paired with port: IPv4 first, then IPv6, each in the order the system lists
// them, at most 8.
std::vector<Endpoint> LanEndpoints(int port);

}  // namespace tavrel::cloud
