#include "vision/pipeline/colour.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrel::vision::pipeline {
namespace {

// Truncates toward zero after clamping, so no cast overflows.
int64_t Bound(float v) {
  constexpr double kLimit = double(img::kMaxSide);
  return int64_t(std::clamp(double(v), -kLimit, kLimit));
}

// byte / 255 and what depends on the value alone, computed once with the
// very operations of the definition, so a table read gives the same double.
struct ByByte {
  std::array<double, 256> unit{};
  std::array<uint8_t, 256> dark{};      // achromatic bin: 48 + min(floor(4 V), 3)
  std::array<uint8_t, 256> val_band{};  // min(floor(3 (V - 0.2) / 0.8), 2), for V >= 0.2
  std::array<bool, 256> dim{};          // V < 0.2
  // ceil(2^40 / 90d): t * it >> 40 is t / 90d rounded down for every t
  // below 2^18 (the error, under 2^-22, never carries past 1 - 1/90d).
  std::array<uint64_t, 256> ninetieth{};
  ByByte() {
    for (int i = 0; i < 256; ++i) {
      double v = i / 255.0;
      unit[i] = v;
      dark[i] = uint8_t(48 + std::min(int(std::floor(4 * v)), 3));
      val_band[i] = uint8_t(v < 0.2 ? 0 : std::min(int(std::floor(3 * (v - 0.2) / 0.8)), 2));
      dim[i] = v < 0.2;
      if (i > 0) ninetieth[i] = ((uint64_t(1) << 40) + 90 * uint64_t(i) - 1) / (90 * uint64_t(i));
    }
  }
};
const ByByte kByte;

// Per pixel in double precision as the bins are defined. Values that are
// never negative are truncated by the cast (floor); fmod(h, 360) for h in
// [0, 382.5) is h or h - 360, the subtraction exact.
int BinOfDoubles(const uint8_t* p) {
  const uint8_t hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
  const double r = kByte.unit[p[0]], g = kByte.unit[p[1]], b = kByte.unit[p[2]];
  const double v = kByte.unit[hi];
  const double c = v - kByte.unit[lo];
  const double s = hi == 0 ? 0 : c / v;
  if (s < 0.2 || v < 0.2) return kByte.dark[hi];
  double hue;
  if (hi == p[0]) {
    hue = 60 * (g - b) / c;
  } else if (hi == p[1]) {
    hue = 60 * (b - r) / c + 120;
  } else {
    hue = 60 * (r - g) / c + 240;
  }
  if (hue < 0) hue += 360;
  double h = hue + 22.5;
  if (h >= 360) h -= 360;
  int sector = int(h / 45);
  int sat_band = std::min(int((s - 0.2) / 0.4), 1);
  return sector * 6 + sat_band * 3 + kByte.val_band[hi];
}

// The same bin in integers, on the bytes; the saturation in doubles as
// defined. With d = max - min, s >= 0.2 is 5d >= max and s >= 0.6 is
// 5d >= 3 max; (hue + 22.5) times 2d is t = 120 num + (2 base + 45) d, num
// the difference of the other two channels in the formula's order and base
// 0 for R (360 when num is negative), 120 for G and 240 for B; its sector
// is t / 90d rounded down, after taking off 720d past 360 degrees. The
// doubles' rounding decides where an exact quotient lands on an edge, so
// those few pixels take the doubles.
int BinOf(const uint8_t* p, double& sat) {
  const int r = p[0], g = p[1], b = p[2];
  const int hi = std::max(std::max(r, g), b), lo = std::min(std::min(r, g), b), d = hi - lo;
  sat = hi == 0 ? 0 : (kByte.unit[hi] - kByte.unit[lo]) / kByte.unit[hi];
  if (hi == 0) return kByte.dark[0];
  if (5 * d == hi || 5 * d == 3 * hi) return BinOfDoubles(p);
  if (5 * d < hi || kByte.dim[size_t(hi)]) return kByte.dark[size_t(hi)];
  const int sat_band = 5 * d > 3 * hi;
  int num, base;
  if (hi == r) {
    num = g - b, base = num < 0 ? 360 : 0;
  } else if (hi == g) {
    num = b - r, base = 120;
  } else {
    num = r - g, base = 240;
  }
  int t = 120 * num + (2 * base + 45) * d;
  if (t >= 720 * d) t -= 720 * d;
  const int sector = int((uint64_t(t) * kByte.ninetieth[size_t(d)]) >> 40);
  if (sector * 90 * d == t) return BinOfDoubles(p);
  return sector * 6 + sat_band * 3 + kByte.val_band[size_t(hi)];
}

void Normalise(std::vector<float>& v) {
  double ss = 0;
  for (float x : v) ss += double(x) * double(x);
  if (ss <= 0) return;
  double k = 1 / std::sqrt(ss);
  for (float& x : v) x = float(double(x) * k);
}

float Dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < kColourBins; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

std::optional<ColourHist> ColourHistOf(const img::RGB& pic, float fx0, float fy0, float fx1, float fy1) {
  if (!std::isfinite(fx0) || !std::isfinite(fy0) || !std::isfinite(fx1) || !std::isfinite(fy1)) return std::nullopt;
  int64_t x0 = Bound(fx0), y0 = Bound(fy0), x1 = Bound(fx1), y1 = Bound(fy1);
  int64_t area = (y1 - y0) * (x1 - x0);
  int64_t step = area <= 4000 ? 1 : area <= 16000 ? 2 : 4;
  std::array<uint64_t, kColourBins> count{};
  uint64_t n = 0;
  double sat_sum = 0;
  const uint8_t* pix = pic.pix().data();
  const int64_t w = pic.w();
  for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y1, pic.h()); y += step) {
    for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x1, w); x += step) {
      double s;
      ++count[BinOf(pix + 3 * (y * w + x), s)];
      sat_sum += s;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  ColourHist h;
  h.bins.resize(kColourBins);
  for (size_t i = 0; i < kColourBins; ++i) h.bins[i] = float(std::sqrt(double(count[i]) / double(n)));
  Normalise(h.bins);
  h.saturation = sat_sum / double(n);
  return h;
}

std::optional<ColourDesc> DescribeColour(const img::RGB& pic, const img::Rect& b) {
  if (pic.empty()) return std::nullopt;
  if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) || !std::isfinite(b.y1)) {
    return std::nullopt;
  }
  const float w = b.x1 - b.x0, h = b.y1 - b.y0;
  if (h < 48 || w < 12 || b.y0 <= 1 || double(b.y1) >= double(pic.h()) - 1) return std::nullopt;
  const float iw = float(pic.w()), ih = float(pic.h());
  auto region = [&](float fx0, float fx1, float fy0, float fy1) {
    return ColourHistOf(pic, std::max(b.x0 + fx0 * w, 0.0f), std::max(b.y0 + fy0 * h, 0.0f),
                        std::min(b.x0 + fx1 * w, iw), std::min(b.y0 + fy1 * h, ih));
  };
  std::optional<ColourHist> up = region(0.25f, 0.75f, 0.18f, 0.48f);
  if (!up) return std::nullopt;
  std::optional<ColourHist> lo = region(0.28f, 0.72f, 0.55f, 0.85f);
  if (!lo) return std::nullopt;
  ColourDesc d;
  d.gray = (up->saturation + lo->saturation) / 2 < 0.06;
  d.upper = std::move(up->bins);
  d.lower = std::move(lo->bins);
  return d;
}

float Sim(const ColourDesc& a, const ColourDesc& b) {
  if (!a.ok() || !b.ok()) return -1;
  return 0.5f * (Dot(a.upper, b.upper) + Dot(a.lower, b.lower));
}

ColourDesc MeanColour(const std::vector<ColourDesc>& ds) {
  ColourDesc m;
  if (ds.empty()) return m;
  size_t gray = 0;
  auto add = [](std::vector<float>& sum, const std::vector<float>& v) {
    if (v.empty()) return;
    if (sum.empty()) sum.assign(v.size(), 0);
    for (size_t i = 0; i < std::min(sum.size(), v.size()); ++i) sum[i] += v[i];
  };
  for (const ColourDesc& d : ds) {
    add(m.upper, d.upper);
    add(m.lower, d.lower);
    gray += d.gray;
  }
  Normalise(m.upper);
  Normalise(m.lower);
  m.gray = 2 * gray >= ds.size();
  return m;
}

bool Isolated(uint64_t id, const std::unordered_map<uint64_t, img::Rect>& boxes, const img::Rect& box) {
  const float a = box.Area();
  for (const auto& [other, b] : boxes) {
    if (other == id) continue;
    if (box.Intersect(b).Area() > 0.05f * a) return false;
  }
  return true;
}

bool NearOrEdges(const Box& a, const Box& b) {
  double dx = (double(a.x0) + a.x1) / 2 - (double(b.x0) + b.x1) / 2;
  double dy = double(a.y1) - b.y1;
  if (dx * dx + dy * dy <= 0.0625) return true;
  auto edge = [](const Box& x) { return x.x0 <= 0.02f || x.x1 >= 0.98f || x.y0 <= 0.02f || x.y1 >= 0.98f; };
  return edge(a) && edge(b);
}

int SwapVerdict(const ColourDesc& a_pre, const ColourDesc& a_post, const ColourDesc& b_pre, const ColourDesc& b_post) {
  float s1 = Sim(a_pre, a_post), s2 = Sim(b_pre, b_post), s3 = Sim(a_pre, b_post), s4 = Sim(b_pre, a_post);
  if (s1 < 0 || s2 < 0 || s3 < 0 || s4 < 0) return 0;
  if ((s3 + s4) - (s1 + s2) >= 0.2f && std::min(s3, s4) >= 0.7f) return 1;
  if ((s1 + s2) - (s3 + s4) >= 0.2f && std::min(s1, s2) >= 0.7f) return -1;
  return 0;
}

}  // namespace tavrel::vision::pipeline
