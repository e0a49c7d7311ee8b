// The system resolver, bounded by a deadline and a stop: the addresses of a
// host name, in the resolver's order.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/ip.h"

namespace tavrel::base {

enum class ResolveFamily { kAny, kV4, kV6 };

// Distinct addresses of `host` in `family`. Throws tavrel::Error "dns:
// <resolver's reason>" when the name does not resolve, "dns: stopped" on a
// stop request and "dns: time-out" when the deadline comes first; both
// within a few milliseconds. A look-up the C library cannot cancel is left
// to end on its own; its memory is freed by a later call.
std::vector<IpAddress> Resolve(const Deadline& deadline, const std::string& host,
                               ResolveFamily family = ResolveFamily::kAny);

}  // namespace tavrel::base
