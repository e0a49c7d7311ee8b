#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/vector_shuffle.h"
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

namespace {

typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef int16_t Words16 __attribute__((vector_size(32)));

// Packed R, G, B of n pixels from their luma and integer offsets, one
// offset per `factor` pixels (1 or 2) and channel: each channel luma +
// offset clamped to 0..255, sixteen pixels at a time. The offsets are read
// up to 16 values past the last one used.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void PackRow(const uint8_t* luma, const int16_t* r, const int16_t* g,
                                                               const int16_t* b, int factor, int64_t n, uint8_t* dst) {
  constexpr int kLanes = 16;
  const Words16 lo = Words16{} + 0, hi = Words16{} + 255;
  int64_t x = 0;
  for (; x + kLanes <= n; x += kLanes, dst += 3 * kLanes) {
    const int64_t at = x / factor;
    Bytes16 y8;
    Words16 dr, dg, db;
    std::memcpy(&y8, luma + x, sizeof y8);
    std::memcpy(&dr, r + at, sizeof dr);
    std::memcpy(&dg, g + at, sizeof dg);
    std::memcpy(&db, b + at, sizeof db);
    if (factor == 2) {
      // Each chroma sample serves two pixels.
      dr = TAVREL_SHUFFLE(Words16, dr, dr, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
      dg = TAVREL_SHUFFLE(Words16, dg, dg, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
      db = TAVREL_SHUFFLE(Words16, db, db, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    }
    const Words16 y = __builtin_convertvector(y8, Words16);
    auto channel = [&](const Words16& d) {
      Words16 v = y + d;
      v = v < lo ? lo : v;
      v = v > hi ? hi : v;
      return __builtin_convertvector(v, Bytes16);
    };
    const Bytes16 R = channel(dr), G = channel(dg), B = channel(db);
    // Pixel p's channel c is byte 3p + c of the 48 written: red and green
    // placed first, then blue.
    const Bytes16 rg0 = TAVREL_SHUFFLE(Bytes16, R, G, 0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5);
    const Bytes16 rg1 = TAVREL_SHUFFLE(Bytes16, R, G, 21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26);
    const Bytes16 rg2 = TAVREL_SHUFFLE(Bytes16, R, G, 0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0);
    const Bytes16 o0 = TAVREL_SHUFFLE(Bytes16, rg0, B, 0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15);
    const Bytes16 o1 = TAVREL_SHUFFLE(Bytes16, rg1, B, 0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15);
    const Bytes16 o2 = TAVREL_SHUFFLE(Bytes16, rg2, B, 26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31);
    std::memcpy(dst, &o0, sizeof o0);
    std::memcpy(dst + 16, &o1, sizeof o1);
    std::memcpy(dst + 32, &o2, sizeof o2);
  }
  for (; x < n; ++x, dst += 3) {
    const int64_t at = x / factor;
    dst[0] = uint8_t(std::clamp(luma[x] + r[at], 0, 255));
    dst[1] = uint8_t(std::clamp(luma[x] + g[at], 0, 255));
    dst[2] = uint8_t(std::clamp(luma[x] + b[at], 0, 255));
  }
}

typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef int32_t Ints8 __attribute__((vector_size(32)));
typedef int16_t Words8 __attribute__((vector_size(16)));

// The integer offsets of n chroma samples, eight at a time, from the
// products of T.871 as exact fractions: round(1.402 x), round(-0.344136 xb
// - 0.714136 xr) and round(1.772 x) are floor((1402 x + 500) / 1000) and so
// on, which are the tables' values wherever the tables hold no tie (the
// double products lie within 1e-13 of the fractions, and a value that is
// not a tie lies 1e-9 or more from one). The samples that may be near a
// tie are those whose cb is one of the few in some pair near one: the
// first sample of each group of kGroup holding such a cb goes to groups
// (room for n / kGroup + 1), and their count is returned.
constexpr int64_t kGroup = 8;

__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) size_t ChromaOffsets(
    const uint8_t* cb, const uint8_t* cr, int64_t n, const std::array<uint8_t, 4>& tie_cbs, int16_t* r, int16_t* g,
    int16_t* b, int64_t* groups) {
  typedef uint32_t Unsigned8 __attribute__((vector_size(32)));
  // floor(v / d) for v > -k d: unsigned division after a shift up.
  auto floor_div = [](Ints8 v, int32_t d, int32_t k, Words8& out) {
    out = __builtin_convertvector(Ints8(Unsigned8(v + k * d) / uint32_t(d)) - k, Words8);
  };
  size_t found = 0;
  int64_t c = 0;
  for (; c + kGroup <= n; c += kGroup) {
    Bytes8 b8, r8;
    std::memcpy(&b8, cb + c, sizeof b8);
    std::memcpy(&r8, cr + c, sizeof r8);
    const Ints8 xb = __builtin_convertvector(b8, Ints8) - 128, xr = __builtin_convertvector(r8, Ints8) - 128;
    Words8 vr, vg, vb;
    floor_div(1402 * xr + 500, 1000, 200, vr);
    floor_div(-344136 * xb - 714136 * xr + 500000, 1000000, 136, vg);
    floor_div(1772 * xb + 500, 1000, 300, vb);
    std::memcpy(r + c, &vr, sizeof vr);
    std::memcpy(g + c, &vg, sizeof vg);
    std::memcpy(b + c, &vb, sizeof vb);
    Bytes8 tied = {};
    for (const uint8_t t : tie_cbs) tied |= b8 == t;
    uint64_t any;
    std::memcpy(&any, &tied, sizeof any);
    if (any != 0) groups[found++] = c;
  }
  const int64_t tail = c;
  bool tail_tied = false;
  for (; c < n; ++c) {
    const int xb = cb[c] - 128, xr = cr[c] - 128;
    r[c] = int16_t((1402 * xr + 500 + 200'000) / 1000 - 200);
    g[c] = int16_t((-344136 * xb - 714136 * xr + 500000 + 136'000'000) / 1'000'000 - 136);
    b[c] = int16_t((1772 * xb + 500 + 300'000) / 1000 - 300);
    for (const uint8_t t : tie_cbs) tail_tied = tail_tied || cb[c] == t;
  }
  if (tail_tied) groups[found++] = tail;
  return found;
}

// The cb values of every sample pair near a tie in some channel (padded
// with repeats): the samples ChromaOffsets flags.
std::array<uint8_t, 4> TieCbs(const JfifTables& t) {
  std::array<uint8_t, 4> out{};
  size_t n = 0;
  for (int cb = 0; cb < 256; ++cb) {
    bool tie = t.bi[size_t(cb)] == kNearTie;
    for (int cr = 0; cr < 256 && !tie; ++cr) tie = t.gi[size_t(cb) * 256 + size_t(cr)] == kNearTie;
    if (tie) {
      assert(n < out.size());  // 3 and 253 for blue, 78 and 178 for green
      out[n++] = uint8_t(cb);
    }
  }
  for (size_t i = n; i < out.size(); ++i) out[i] = out[0];
  return out;
}

}  // namespace

RGB FromJpegPlanes(const JpegPlanes& p) {
  const std::optional<size_t> size = RgbBytes(p.w, p.h);
  if (!PlanesFit(p) || !size) return RGB();
  // Rows are packed in a buffer each thread keeps and appended to storage
  // taken without filling it: every byte of the picture is written once.
  base::Bytes pix;
  pix.reserve(*size);
  thread_local base::Bytes packed;
  packed.resize(size_t(p.w) * 3);
  const int64_t w = p.w, hf = p.h_factor, samples = (w + hf - 1) / hf;
  // Pixels that share a sample share its offsets: kept per sample for one
  // or two pixels a sample, else spread to each pixel. A grey picture keeps
  // them 0. Room for PackRow's reads past the end.
  const int factor = hf <= 2 ? int(hf) : 1;
  const int64_t n = (factor == 1 ? w : samples) + 16;
  std::vector<int16_t> offsets(size_t(3 * n), 0);
  int16_t* r = offsets.data();
  int16_t* g = r + n;
  int16_t* b = g + n;
  // The chroma samples of the row near a tie: their pixels are worked out
  // in doubles after the row is packed.
  std::vector<int64_t> ties;
  std::vector<int64_t> groups(size_t(samples / kGroup + 1));
  const JfifTables& t = Tables();
  static const std::array<uint8_t, 4> tie_cbs = TieCbs(t);
  auto tie_cb = [&](uint8_t v) { return std::find(tie_cbs.begin(), tie_cbs.end(), v) != tie_cbs.end(); };
  for (int64_t y = 0; y < p.h; ++y) {
    const uint8_t* luma = p.planes[0].data() + y * p.plane_w[0];
    const int64_t crow = y / p.v_factor;
    const uint8_t* cb = p.components == 3 ? p.planes[1].data() + crow * p.plane_w[1] : nullptr;
    const uint8_t* cr = p.components == 3 ? p.planes[2].data() + crow * p.plane_w[2] : nullptr;
    if (cb != nullptr && y % p.v_factor == 0) {
      ties.clear();
      if (factor == hf) {
        // Only the groups holding a cb near a tie are looked at again.
        const size_t found = ChromaOffsets(cb, cr, samples, tie_cbs, r, g, b, groups.data());
        for (size_t k = 0; k < found; ++k) {
          for (int64_t c = groups[k]; c < std::min(groups[k] + kGroup, samples); ++c) {
            if (tie_cb(cb[c]) && OffsetsOf(t, cb[c], cr[c]).near_tie) ties.push_back(c);
          }
        }
      } else {
        for (int64_t c = 0, x = 0; c < samples; ++c) {
          const Offsets o = OffsetsOf(t, cb[c], cr[c]);
          if (o.near_tie) ties.push_back(c);
          for (const int64_t end = std::min(x + hf, w); x < end; ++x) {
            r[x] = int16_t(o.r);
            g[x] = int16_t(o.g);
            b[x] = int16_t(o.b);
          }
        }
      }
    }
    uint8_t* row = packed.data();
    PackRow(luma, r, g, b, factor, w, row);
    for (const int64_t c : ties) {
      const Offsets o = OffsetsOf(t, cb[c], cr[c]);
      for (int64_t x = c * hf; x < std::min((c + 1) * hf, w); ++x) Convert(t, luma[x], cb[c], cr[c], o, row + x * 3);
    }
    pix.insert(pix.end(), packed.begin(), packed.end());
  }
  return *RGB::FromPixels(p.w, p.h, std::move(pix));
}

}  // namespace tavrel::img
