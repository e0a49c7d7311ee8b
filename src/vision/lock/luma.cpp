#include "vision/lock/luma.h"

#include "vision/img/clamp.h"

namespace tavrel::lock {

std::optional<Luma> Luma::FromPixels(int64_t w, int64_t h, base::Bytes pix) {
  if (w < 0 || h < 0 || w > img::kMaxSide || h > img::kMaxSide || pix.size() != size_t(w) * size_t(h)) {
    return std::nullopt;
  }
  return Luma(w, h, std::move(pix));
}

Luma::Tap Luma::TapOf(double v, int64_t n) {
  if (n < 1) return {};
  v = img::ClampCoord(v, n - 1);
  Tap t;
  t.i0 = int64_t(v);
  t.i1 = t.i0 + 1 < n ? t.i0 + 1 : n - 1;
  t.f = v - double(t.i0);
  return t;
}

double Luma::At(const Tap& x, const Tap& y) const {
  if (pix_.empty()) return 0;
  const uint8_t* r0 = pix_.data() + y.i0 * w_;
  const uint8_t* r1 = pix_.data() + y.i1 * w_;
  return (1 - y.f) * (r0[x.i0] * (1 - x.f) + r0[x.i1] * x.f) + y.f * (r1[x.i0] * (1 - x.f) + r1[x.i1] * x.f);
}

float Luma::Mean(const Rect& box) const {
  constexpr int kSamples = 16;
  if (w_ == 0 || h_ == 0 || !(box.Area() > 0)) return 0;
  double sum = 0;
  for (int i = 0; i < kSamples; ++i) {
    const Tap y = TapY((double(box.y0) + (i + 0.5) / kSamples * double(box.H())) * double(h_));
    for (int j = 0; j < kSamples; ++j) {
      sum += At(TapX((double(box.x0) + (j + 0.5) / kSamples * double(box.W())) * double(w_)), y);
    }
  }
  return float(sum / (kSamples * kSamples));
}

Luma LumaOf(const img::RGB& picture) { return *Luma::FromPixels(picture.w(), picture.h(), picture.Luma()); }

}  // namespace tavrel::lock
