// The monotonic clock as of its last tick, a few milliseconds behind the
// exact one: enough for time-outs of seconds and for the 50 ms a handler
// may block, and much cheaper to read in a virtual machine, where each
// request reads it several times.
#pragma once

#include <time.h>

#include <chrono>

namespace tavrel::httpserver {

struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace tavrel::httpserver
