// The system resolver, bounded by a deadline: IPv4 and IPv6 addresses of a
// host name, in the resolver's order.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/ip.h"

namespace tavrel::actions {

// Throws tavrel::Error when the name does not resolve or the deadline (or
// stop) comes first. A look-up the C library cannot cancel is left to end
// on its own; its memory is freed by a later call.
std::vector<base::IpAddress> SystemResolve(const base::Deadline& deadline, const std::string& host);

}  // namespace tavrel::actions
