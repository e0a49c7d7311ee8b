// Differences of Unix-millisecond times that come from outside (camera
// clocks, callers' pictures): any two int64 values give an answer, never
// signed overflow.
#pragma once

#include <cstdint>
#include <limits>

namespace tavrel::base {

// later - earlier in milliseconds, saturated to the int64 range.
inline int64_t ElapsedMs(int64_t later, int64_t earlier) {
  int64_t d = 0;
  if (__builtin_sub_overflow(later, earlier, &d)) {
    return later > earlier ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return d;
}

}  // namespace tavrel::base
