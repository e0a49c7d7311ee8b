// How often a server walks its connections for those past their deadline.
//
// A walk touches every connection, which with thousands of idle ones costs
// the I/O threads' CPUs and caches noticeably, so it runs no more often
// than the time-outs need: they fire up to a twentieth of the shortest one
// late, and at most a second, checked every 100 ms at the most. One walk
// costs less than a timer per connection re-armed on every request.
#pragma once

#include <algorithm>
#include <chrono>

#include "httpserver/server.h"

namespace tavrel::httpserver {

// A multiple of 100 ms, from 100 ms to 1 s.
inline std::chrono::milliseconds SweepInterval(const ServerOptions& o) {
  using std::chrono::milliseconds;
  milliseconds shortest = std::min(o.read_header_timeout, o.read_timeout);
  if (o.idle_timeout.count() > 0) shortest = std::min(shortest, o.idle_timeout);
  constexpr milliseconds kTick{100};
  return std::clamp<milliseconds>(shortest / 20 / kTick * kTick, kTick, std::chrono::seconds(1));
}

}  // namespace tavrel::httpserver
