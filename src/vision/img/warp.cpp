#include "vision/img/bilinear.h"
#include "vision/img/rgb.h"

namespace tavrel::img {

RGB RGB::Warp(const Affine& t, int64_t w, int64_t h) const {
  if (w <= 0 || h <= 0) return RGB();
  RGB out = Black(w, h);
  if (out.pix_.empty() || pix_.empty()) return out;
  const double max_x = double(w_) - 0.5, max_y = double(h_) - 0.5;
  uint8_t* dst = out.pix_.data();
  for (int64_t j = 0; j < h; ++j) {
    for (int64_t i = 0; i < w; ++i, dst += 3) {
      const Point p = t.Apply(double(i), double(j));
      // Written so that NaN also stays black.
      if (!(p.x >= -0.5 && p.y >= -0.5 && p.x <= max_x && p.y <= max_y)) continue;
      SampleRgb(pix_.data(), w_ * 3, TapAt(p.x, w_), TapAt(p.y, h_), dst);
    }
  }
  return out;
}

}  // namespace tavrel::img
