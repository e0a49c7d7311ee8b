// Which local addresses the media port serves: interfaces that are up and
// not tunnels, bridges or container links; every IPv4 address and at most
// two global IPv6 addresses per interface; never link-local, multicast or
// unspecified addresses; container networks (172.16.0.0/12) only on a
// machine that has nothing else.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "webrtc/transport_address.h"

namespace tavrel::webrtc {

// True when an interface name begins with one of the excluded prefixes
// ("docker", "veth", "tailscale", ...).
bool ExcludedInterface(std::string_view name);

// The addresses of one interface that are kept, in their order.
std::vector<TransportAddress> PickAddrs(std::span<const TransportAddress> addrs);

// The machine's addresses: interfaces that are up and not excluded
// (loopback interfaces always listed), each through PickAddrs. Empty when
// the interface list cannot be read.
std::vector<TransportAddress> InterfaceAddrs();

// Decides once, from the list it is made with, whether 172.16.0.0/12 is
// served; then tells usable addresses apart.
class AddrFilter {
 public:
  explicit AddrFilter(std::span<const TransportAddress> addrs);
  bool operator()(const TransportAddress& address) const;

 private:
  bool skip_private_172_ = false;
};

// The addresses that get a socket: those the filter allows, without
// loopback unless asked.
std::vector<TransportAddress> ServedAddrs(std::span<const TransportAddress> addrs, const AddrFilter& filter,
                                          bool include_loopback);

}  // namespace tavrel::webrtc
