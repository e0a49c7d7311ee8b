// Reading the kernel's IPv4 routing table dump (rtnetlink RTM_GETROUTE).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "portmap/addr.h"

namespace tavrel::portmap {

struct DefaultRoute {
  Address gateway;
  uint32_t metric = 0;
};

// Reads one received buffer of a route dump and appends the IPv4 default
// routes of the main table that have a next hop other than 0.0.0.0.
// Returns true at the end of the dump. Throws tavrel::Error on an error
// message or a malformed buffer.
bool ParseRouteDump(std::span<const uint8_t> data, std::vector<DefaultRoute>& out);

// The gateway of the lowest metric, the first one on equal metrics.
std::optional<Address> PickGateway(const std::vector<DefaultRoute>& routes);

}  // namespace tavrel::portmap
