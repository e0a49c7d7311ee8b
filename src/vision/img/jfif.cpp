#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include "vision/img/still.h"

namespace tavrel::img {
namespace {

// The products of T.871, one table per term, added to the luma in the
// standard's order in doubles: the formula computed in double precision bit
// for bit (ties included: 111, 78, 178 gives G = 92.5 only up to rounding).
// Most chroma values are nowhere near a tie, and for them every luma rounds
// to luma + round(term): integer offsets with a clamp table serve those.
struct JfifTables {
  std::array<double, 256> r{};   // 1.402 (Cr - 128)
  std::array<double, 256> gb{};  // 0.344136 (Cb - 128)
  std::array<double, 256> gr{};  // 0.714136 (Cr - 128)
  std::array<double, 256> b{};   // 1.772 (Cb - 128)
  // round(term), or kNearTie where the double sum decides.
  std::array<int16_t, 256> ri{};
  std::array<int16_t, 256> bi{};
  std::array<int16_t, 256 * 256> gi{};  // [Cb][Cr]
  std::array<uint8_t, 768> clamp{};     // v + 256 to 0..255
};

constexpr int16_t kNearTie = INT16_MIN;

// round(t) when t + 0.5 is clearly away from an integer: the double sums
// of the formula lie within a few ulps (far below 1e-9) of the exact value.
int16_t IntegerOffset(double t) {
  const double f = t + 0.5, below = std::floor(f);
  if (f - below < 1e-9 || below + 1 - f < 1e-9) return kNearTie;
  return int16_t(below);
}

const JfifTables& Tables() {
  static const JfifTables t = [] {
    JfifTables v;
    for (int c = 0; c < 256; ++c) {
      const auto i = size_t(c);
      v.r[i] = 1.402 * (c - 128);
      v.gb[i] = 0.344136 * (c - 128);
      v.gr[i] = 0.714136 * (c - 128);
      v.b[i] = 1.772 * (c - 128);
      v.ri[i] = IntegerOffset(v.r[i]);
      v.bi[i] = IntegerOffset(v.b[i]);
    }
    for (size_t cb = 0; cb < 256; ++cb) {
      for (size_t cr = 0; cr < 256; ++cr) v.gi[cb * 256 + cr] = IntegerOffset(-v.gb[cb] - v.gr[cr]);
    }
    for (int i = 0; i < 768; ++i) v.clamp[size_t(i)] = uint8_t(std::clamp(i - 256, 0, 255));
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

// The integer offsets of one chroma sample; near a tie the doubles decide.
struct Offsets {
  int r, g, b;
  bool near_tie;
};

inline Offsets OffsetsOf(const JfifTables& t, int cb, int cr) {
  const Offsets o{t.ri[size_t(cr)], t.gi[size_t(cb * 256 + cr)], t.bi[size_t(cb)], false};
  return {o.r, o.g, o.b, o.r == kNearTie || o.g == kNearTie || o.b == kNearTie};
}

inline void Convert(const JfifTables& t, int y, int cb, int cr, Offsets o, uint8_t* out) {
  const double luma = y;
  out[0] = o.r != kNearTie ? t.clamp[size_t(y + o.r + 256)] : Round255(luma + t.r[size_t(cr)]);
  out[1] = o.g != kNearTie ? t.clamp[size_t(y + o.g + 256)] : Round255(luma - t.gb[size_t(cb)] - t.gr[size_t(cr)]);
  out[2] = o.b != kNearTie ? t.clamp[size_t(y + o.b + 256)] : Round255(luma + t.b[size_t(cb)]);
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

void JfifToRgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgb) {
  const JfifTables& t = Tables();
  Convert(t, y, cb, cr, OffsetsOf(t, cb, cr), rgb);
}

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
  // The offsets of a chroma row are worked out once for all the luma rows
  // and columns that share its samples.
  std::vector<Offsets> row_offsets(static_cast<size_t>(p.plane_w[1]));
  // Locals, so the byte stores below cannot make the compiler reload them.
  const int64_t w = p.w, hf = p.h_factor, samples = (w + hf - 1) / hf;
  const uint8_t* clamp = t.clamp.data() + 256;
  for (int64_t y = 0; y < p.h; ++y) {
    const uint8_t* luma = p.planes[0].data() + y * p.plane_w[0];
    const int64_t crow = y / p.v_factor;
    const uint8_t* cb = p.planes[1].data() + crow * p.plane_w[1];
    const uint8_t* cr = p.planes[2].data() + crow * p.plane_w[2];
    if (y % p.v_factor == 0) {
      for (int64_t c = 0; c < samples; ++c) row_offsets[size_t(c)] = OffsetsOf(t, cb[c], cr[c]);
    }
    for (int64_t c = 0, x = 0; c < samples; ++c) {
      const Offsets o = row_offsets[size_t(c)];
      const int64_t end = std::min(x + hf, w);
      if (o.near_tie) {
        for (; x < end; ++x, dst += 3) Convert(t, luma[x], cb[c], cr[c], o, dst);
        continue;
      }
      for (; x < end; ++x, dst += 3) {
        const int v = luma[x];
        dst[0] = clamp[v + o.r];
        dst[1] = clamp[v + o.g];
        dst[2] = clamp[v + o.b];
      }
    }
  }
  return out;
}

}  // namespace tavrel::img
