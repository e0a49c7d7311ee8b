#include <array>
#include <cmath>

#include "vision/img/still.h"

namespace tavrel::img {
namespace {

// Each term is rounded on its own: Y is an integer, so rounding Y + t is
// Y + round(t) (the test checks all 2^24 inputs against the double formula).
struct JfifTables {
  std::array<int16_t, 256> r{};          // round(1.402 (Cr - 128))
  std::array<int16_t, 256> b{};          // round(1.772 (Cb - 128))
  std::array<int16_t, 256 * 256> g{};    // round(-0.344136 (Cb - 128) - 0.714136 (Cr - 128)), [Cb][Cr]
};

int16_t Round(double v) { return int16_t(std::floor(v + 0.5)); }

const JfifTables& Tables() {
  static const JfifTables t = [] {
    JfifTables v;
    for (int c = 0; c < 256; ++c) {
      v.r[size_t(c)] = Round(1.402 * (c - 128));
      v.b[size_t(c)] = Round(1.772 * (c - 128));
      for (int d = 0; d < 256; ++d) v.g[size_t(c * 256 + d)] = Round(-0.344136 * (c - 128) - 0.714136 * (d - 128));
    }
    return v;
  }();
  return t;
}

uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

inline void Convert(const JfifTables& t, int y, int cb, int cr, uint8_t* out) {
  out[0] = Clamp255(y + t.r[size_t(cr)]);
  out[1] = Clamp255(y + t.g[size_t(cb * 256 + cr)]);
  out[2] = Clamp255(y + t.b[size_t(cb)]);
}

bool PlanesFit(const JpegPlanes& p) {
  if (p.w < 1 || p.h < 1 || p.w > kMaxSide || p.h > kMaxSide || (p.components != 1 && p.components != 3) ||
      p.h_factor < 1 || p.v_factor < 1) {
    return false;
  }
  for (int c = 0; c < p.components; ++c) {
    const int64_t need_w = c == 0 ? p.w : (p.w + p.h_factor - 1) / p.h_factor;
    const int64_t need_h = c == 0 ? p.h : (p.h + p.v_factor - 1) / p.v_factor;
    const auto i = size_t(c);
    if (p.plane_w[i] < need_w || p.plane_h[i] < need_h || p.plane_w[i] > kMaxSide || p.plane_h[i] > kMaxSide ||
        p.planes[i].size() != size_t(p.plane_w[i]) * size_t(p.plane_h[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

void JfifToRgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgb) { Convert(Tables(), y, cb, cr, rgb); }

RGB FromJpegPlanes(const JpegPlanes& p) {
  if (!PlanesFit(p)) return RGB();
  RGB out = RGB::Black(p.w, p.h);
  uint8_t* dst = out.mutable_pix().data();
  if (p.components == 1) {
    for (int64_t y = 0; y < p.h; ++y) {
      const uint8_t* row = p.planes[0].data() + y * p.plane_w[0];
      for (int64_t x = 0; x < p.w; ++x, dst += 3) dst[0] = dst[1] = dst[2] = row[x];
    }
    return out;
  }
  const JfifTables& t = Tables();
  for (int64_t y = 0; y < p.h; ++y) {
    const uint8_t* luma = p.planes[0].data() + y * p.plane_w[0];
    const int64_t crow = y / p.v_factor;
    const uint8_t* cb = p.planes[1].data() + crow * p.plane_w[1];
    const uint8_t* cr = p.planes[2].data() + crow * p.plane_w[2];
    for (int64_t x = 0; x < p.w; ++x, dst += 3) {
      const int64_t cx = x / p.h_factor;
      Convert(t, luma[x], cb[cx], cr[cx], dst);
    }
  }
  return out;
}

}  // namespace tavrel::img
