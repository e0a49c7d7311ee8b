// Box coordinates from outside clamped into a picture before any conversion
// to an integer: NaN and infinities never reach a float-to-integer cast.
#pragma once

#include <cstdint>

namespace tavrel::img {

// v limited to [0, hi]; NaN gives 0.
inline double ClampCoord(double v, int64_t hi) {
  if (!(v > 0)) return 0;
  return v < double(hi) ? v : double(hi);
}

}  // namespace tavrel::img
