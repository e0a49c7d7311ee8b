#include <algorithm>

#include "vision/img/clamp.h"
#include "vision/look/describer.h"

namespace tavrel::look {

bool Gray(const img::RGB& pic, const img::Rect& box) {
  // Edges clamped into the picture in floating point before any cast.
  const int64_t x0 = int64_t(img::ClampCoord(box.x0, pic.w())), x1 = int64_t(img::ClampCoord(box.x1, pic.w()));
  const int64_t y0 = int64_t(img::ClampCoord(box.y0, pic.h())), y1 = int64_t(img::ClampCoord(box.y1, pic.h()));
  const uint8_t* pix = pic.pix().data();
  double sum = 0;
  int64_t n = 0;
  for (int64_t y = y0; y < y1; y += 4) {
    for (int64_t x = x0; x < x1; x += 4) {
      const uint8_t* p = pix + 3 * (y * pic.w() + x);
      const uint8_t hi = std::max(std::max(p[0], p[1]), p[2]), lo = std::min(std::min(p[0], p[1]), p[2]);
      if (hi > 0) sum += double(hi - lo) / double(hi);
      ++n;
    }
  }
  return n > 0 && sum / double(n) < 0.04;
}

}  // namespace tavrel::look
