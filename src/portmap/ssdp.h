// SSDP search for Internet Gateway Devices on the home network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portmap/addr.h"
#include "portmap/context.h"

namespace tavrel::portmap {

struct SsdpAnswer {
  std::string location;  // the description URL
  Address from;          // who answered (IPv4 form)
};

// The two search datagrams, IGD version 2 first.
std::vector<std::string> SsdpSearchRequests();

// The Location of a datagram that is an HTTP 200 answer with a Location and
// an ST naming an InternetGatewayDevice; nullopt for anything else.
std::optional<std::string> ParseSsdpAnswer(std::string_view datagram);

// Sends both searches from `local` to `destination` ("host:port") and
// collects answers until 2 s have passed, or 300 ms after the last new one.
// Answers come in arrival order, each Location once. Throws on socket
// errors and when ctx ends.
std::vector<SsdpAnswer> SsdpSearch(const Ctx& ctx, const Address& local, std::string_view destination);

}  // namespace tavrel::portmap
