// The bilinear sample of Resize and Warp: integer coordinates are pixel
// centres, positions outside are clamped to the border, the interpolation
// runs in doubles and the byte is the integer part of v + 0.5.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavrel::img {

// One axis of a sample: the two source indices and the weight of the second.
struct Tap {
  int64_t i0 = 0;
  int64_t i1 = 0;
  double d = 0;
};

// `pos` must not be NaN (callers check); n >= 1.
inline Tap TapAt(double pos, int64_t n) {
  const double f = std::fmax(0.0, std::fmin(pos, double(n - 1)));
  Tap t;
  t.i0 = int64_t(std::floor(f));
  t.i1 = t.i0 + 1 < n ? t.i0 + 1 : n - 1;
  t.d = f - double(t.i0);
  return t;
}

// Samples the 3-byte pixel at (tx, ty) of a picture with row stride `stride`
// bytes into out[0..2].
inline void SampleRgb(const uint8_t* pix, int64_t stride, const Tap& tx, const Tap& ty, uint8_t* out) {
  const uint8_t* r0 = pix + ty.i0 * stride;
  const uint8_t* r1 = pix + ty.i1 * stride;
  const int64_t c0 = tx.i0 * 3, c1 = tx.i1 * 3;
  for (int c = 0; c < 3; ++c) {
    const double v = (r0[c0 + c] * (1 - tx.d) + r0[c1 + c] * tx.d) * (1 - ty.d) +
                     (r1[c0 + c] * (1 - tx.d) + r1[c1 + c] * tx.d) * ty.d;
    out[c] = uint8_t(v + 0.5);
  }
}

}  // namespace tavrel::img
