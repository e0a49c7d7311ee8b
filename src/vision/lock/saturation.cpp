#include "vision/lock/saturation.h"

#include <algorithm>

namespace tavrel::lock {

double Saturation(const img::RGB& picture) {
  const auto pix = picture.pix();
  double sum = 0;
  int64_t count = 0;
  for (int64_t y = 0; y < picture.h(); y += 8) {
    for (int64_t x = 0; x < picture.w(); x += 8) {
      const uint8_t* p = pix.data() + (y * picture.w() + x) * 3;
      const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
      ++count;
      // Near black, noise alone would look like colour.
      if (hi > 8) sum += double(hi - lo) / hi;
    }
  }
  return count == 0 ? 0 : sum / double(count);
}

}  // namespace tavrel::lock
