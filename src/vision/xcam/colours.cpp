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
int HsvBin(const uint8_t* p) {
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

}  // namespace

std::array<float, kHsvBins> HsvHist(const img::RGB& pic, const img::Rect& r) {
  std::array<uint32_t, kHsvBins> count{};
  // Edges clamped into the picture in floating point before any cast.
  const int64_t x0 = int64_t(img::ClampCoord(r.x0, pic.w())), x1 = int64_t(img::ClampCoord(r.x1, pic.w()));
  const int64_t y0 = int64_t(img::ClampCoord(r.y0, pic.h())), y1 = int64_t(img::ClampCoord(r.y1, pic.h()));
  const uint8_t* pix = pic.pix().data();
  uint64_t n = 0;
  for (int64_t y = y0; y < y1; y += 2) {
    for (int64_t x = x0; x < x1; x += 2) {
      ++count[HsvBin(pix + 3 * (y * pic.w() + x))];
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
