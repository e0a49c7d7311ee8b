#include "vision/lock/luma.h"

#include "vision/img/clamp.h"

namespace tavrel::lock {

std::optional<Luma> Luma::FromPixels(int64_t w, int64_t h, base::Bytes pix) {
  if (w < 0 || h < 0 || w > img::kMaxSide || h > img::kMaxSide || pix.size() != size_t(w) * size_t(h)) {
    return std::nullopt;
  }
  return Luma(w, h, std::move(pix));
}

double Luma::At(double x, double y) const {
  if (pix_.empty()) return 0;
  x = img::ClampCoord(x, w_ - 1);
  y = img::ClampCoord(y, h_ - 1);
  const int64_t x0 = int64_t(x), y0 = int64_t(y);
  const int64_t x1 = x0 + 1 < w_ ? x0 + 1 : w_ - 1, y1 = y0 + 1 < h_ ? y0 + 1 : h_ - 1;
  const double fx = x - double(x0), fy = y - double(y0);
  const uint8_t* r0 = pix_.data() + y0 * w_;
  const uint8_t* r1 = pix_.data() + y1 * w_;
  return (1 - fy) * (r0[x0] * (1 - fx) + r0[x1] * fx) + fy * (r1[x0] * (1 - fx) + r1[x1] * fx);
}

Luma LumaOf(const img::RGB& picture) { return *Luma::FromPixels(picture.w(), picture.h(), picture.Luma()); }

}  // namespace tavrel::lock
