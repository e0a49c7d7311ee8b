#include "vision/xcam/colours.h"

#include <algorithm>
#include <cmath>

#include "vision/img/clamp.h"
#include "vision/xcam/describe.h"

namespace tavrel::xcam {
namespace {

using enum base::CocoKeypoint;
constexpr float kSeen = 0.4f;

bool Seen(const vision::pose::Keypoints& kps, std::initializer_list<size_t> which) {
  return std::all_of(which.begin(), which.end(), [&](size_t k) { return kps[k].score >= kSeen; });
}

// The box of four keypoints inset by 15 % of its width on each side and 10 %
// of its height at top and bottom, within the picture.
img::Rect RegionOf(const img::RGB& pic, const vision::pose::Keypoints& kps, std::array<size_t, 4> which) {
  float x0 = kps[which[0]].x, x1 = x0, y0 = kps[which[0]].y, y1 = y0;
  for (size_t k : which) {
    x0 = std::min(x0, kps[k].x), x1 = std::max(x1, kps[k].x);
    y0 = std::min(y0, kps[k].y), y1 = std::max(y1, kps[k].y);
  }
  const float w = x1 - x0, h = y1 - y0;
  return {std::max(0.0f, x0 + 0.15f * w), std::max(0.0f, y0 + 0.1f * h), std::min(float(pic.w()), x1 - 0.15f * w),
          std::min(float(pic.h()), y1 - 0.1f * h)};
}

// Channel byte / 255 in double, looked up.
const std::array<double, 256>& Unit() {
  static const std::array<double, 256> unit = [] {
    std::array<double, 256> u{};
    for (int i = 0; i < 256; ++i) u[size_t(i)] = i / 255.0;
    return u;
  }();
  return unit;
}

// The pixel's bin: hue sector * 9 + saturation level * 3 + value level, in
// double precision from the channels over 255. Which channel is the largest
// is decided on the bytes (the same order as their quotients, R before G
// before B on ties).
int HsvBinOfDoubles(const uint8_t* p) {
  const auto& u = Unit();
  const double R = u[p[0]], G = u[p[1]], B = u[p[2]];
  const uint8_t hi = std::max(std::max(p[0], p[1]), p[2]), lo = std::min(std::min(p[0], p[1]), p[2]);
  const double v = u[hi], d = v - u[lo];
  const double s = hi > 0 ? d / v : 0;
  double hue = 0;
  if (hi != lo) {
    if (hi == p[0])
      hue = 60 * (G - B) / d;
    else if (hi == p[1])
      hue = 60 * (B - R) / d + 120;
    else
      hue = 60 * (R - G) / d + 240;
    if (hue < 0) hue += 360;
  }
  // Hue is below 360 (or exactly 360 after a tiny negative), s and v within
  // [0, 1]: every index is in range.
  const int sector = int(hue / 45) % 8, sat = std::min(int(3 * s), 2), val = std::min(int(3 * v), 2);
  return sector * 9 + sat * 3 + val;
}

// The value level of each largest byte, as the doubles give it (IEEE
// division and product, so folding them at compile time gives those bits).
constexpr std::array<uint8_t, 256> kValueLevels = [] {
  std::array<uint8_t, 256> l{};
  for (int i = 0; i < 256; ++i) l[size_t(i)] = uint8_t(std::min(int(3 * (i / 255.0)), 2));
  return l;
}();

// ceil(2^32 / 3d): q * it >> 32 is q / 3d rounded down for every q below
// 2^13 (the error, under 2e-6, never carries past a fraction of 1 - 1/765).
constexpr std::array<uint64_t, 256> kThirdReciprocals = [] {
  std::array<uint64_t, 256> r{};
  for (uint64_t d = 1; d < 256; ++d) r[d] = ((uint64_t(1) << 32) + 3 * d - 1) / (3 * d);
  return r;
}();

int BinOf(const uint8_t* p) {
  // In integers, on the bytes. With d = max - min, the hue in 15-degree
  // steps times d is q = 4 num + third d: num the difference of the other
  // two channels in the formula's order, third 0 for R (24 when num is
  // negative, the hue wrapping past 360), 8 for G and 16 for B; its sector
  // is q / 3d rounded down. The saturation level compares 3d with max.
  // Where an exact quotient lands on a level's edge, the doubles' rounding
  // picks the side, so those few pixels take the doubles; not where num / d
  // is 0 or 1, which the doubles hold exactly too.
  const int r = p[0], g = p[1], b = p[2];
  const int hi = std::max(std::max(r, g), b), lo = std::min(std::min(r, g), b), d = hi - lo;
  const int spread = 3 * d;
  if ((spread == hi || spread == 2 * hi) && hi > 0) return HsvBinOfDoubles(p);
  const int sat = (spread > hi) + (spread > 2 * hi);
  // Selected, not branched on: the largest channel is as good as random
  // from pixel to pixel. For gray (d = 0) q and the reciprocal are 0.
  const bool r_max = hi == r, g_max = !r_max && hi == g;
  const int num = r_max ? g - b : g_max ? b - r : r - g;
  const int third = r_max ? (num < 0 ? 24 : 0) : g_max ? 8 : 16;
  const uint64_t q = uint64_t(4 * num + third * d);
  const int sector = int((q * kThirdReciprocals[size_t(d)]) >> 32);
  if (uint64_t(sector * spread) == q && num != 0 && num != d && num != -d) return HsvBinOfDoubles(p);
  return sector * 9 + sat * 3 + kValueLevels[size_t(hi)];
}

}  // namespace

int HsvBin(const uint8_t* p) { return BinOf(p); }

std::array<float, kHsvBins> HsvHist(const img::RGB& pic, const img::Rect& r) {
  std::array<uint32_t, kHsvBins> count{};
  // Edges clamped into the picture in floating point before any cast.
  const int64_t x0 = int64_t(img::ClampCoord(r.x0, pic.w())), x1 = int64_t(img::ClampCoord(r.x1, pic.w()));
  const int64_t y0 = int64_t(img::ClampCoord(r.y0, pic.h())), y1 = int64_t(img::ClampCoord(r.y1, pic.h()));
  const uint8_t* pix = pic.pix().data();
  uint64_t n = 0;
  for (int64_t y = y0; y < y1; y += 2) {
    for (int64_t x = x0; x < x1; x += 2) {
      ++count[BinOf(pix + 3 * (y * pic.w() + x))];
      ++n;
    }
  }
  std::array<float, kHsvBins> out{};
  if (n == 0) return out;
  for (size_t i = 0; i < kHsvBins; ++i) out[i] = float(std::sqrt(double(count[i]) / double(n)));
  return out;
}

std::vector<float> Colours(const img::RGB& pic, const vision::pose::Keypoints& kps) {
  if (pic.empty() || !Seen(kps, {kLeftShoulder, kRightShoulder, kLeftHip, kRightHip})) return {};
  std::vector<float> out(kColourSize, 0.0f);
  const auto torso = HsvHist(pic, RegionOf(pic, kps, {kLeftShoulder, kRightShoulder, kLeftHip, kRightHip}));
  std::copy(torso.begin(), torso.end(), out.begin());
  if (Seen(kps, {kLeftKnee, kRightKnee})) {
    const auto thighs = HsvHist(pic, RegionOf(pic, kps, {kLeftHip, kRightHip, kLeftKnee, kRightKnee}));
    std::copy(thighs.begin(), thighs.end(), out.begin() + kHsvBins);
  }
  Normalize(out);
  return out;
}

}  // namespace tavrel::xcam
