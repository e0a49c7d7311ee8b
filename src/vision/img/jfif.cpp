#include <array>

#include "vision/img/still.h"

namespace tavrel::img {
namespace {

// The products of T.871, one table per term. Each pixel then adds them to
// its luma in the standard's order, in doubles, so the result equals the
// formula computed in double precision bit for bit (ties included: 111, 78,
// 178 gives G = 92.5 only up to rounding).
struct JfifTables {
  std::array<double, 256> r{};   // 1.402 (Cr - 128)
  std::array<double, 256> gb{};  // 0.344136 (Cb - 128)
  std::array<double, 256> gr{};  // 0.714136 (Cr - 128)
  std::array<double, 256> b{};   // 1.772 (Cb - 128)
};

const JfifTables& Tables() {
  static const JfifTables t = [] {
    JfifTables v;
    for (int c = 0; c < 256; ++c) {
      const auto i = size_t(c);
      v.r[i] = 1.402 * (c - 128);
      v.gb[i] = 0.344136 * (c - 128);
      v.gr[i] = 0.714136 * (c - 128);
      v.b[i] = 1.772 * (c - 128);
    }
    return v;
  }();
  return t;
}

// floor(v + 0.5) clamped to 0..255: truncation equals floor once v + 0.5 is
// known not to be negative.
uint8_t Round255(double v) {
  const double r = v + 0.5;
  if (!(r > 0)) return 0;
  return r >= 255 ? 255 : uint8_t(r);
}

inline void Convert(const JfifTables& t, int y, int cb, int cr, uint8_t* out) {
  const double luma = y;
  out[0] = Round255(luma + t.r[size_t(cr)]);
  out[1] = Round255(luma - t.gb[size_t(cb)] - t.gr[size_t(cr)]);
  out[2] = Round255(luma + t.b[size_t(cb)]);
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
