#include "vision/pose/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/error.h"
#include "vision/pose/crop.h"

namespace tavrel::vision::pose {
namespace {

struct Peak {
  size_t bin = 0;
  float value = 0;
};

// The first largest value; NaN is skipped (it compares false).
Peak ArgMax(std::span<const float> v) {
  Peak p;
  float best = -std::numeric_limits<float>::infinity();
  bool found = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] > best || (!found && v[i] == best)) best = v[i], p.bin = i, found = true;
  }
  p.value = found ? best : 0;
  return p;
}

}  // namespace

Keypoints Decode(std::span<const float> x, std::span<const float> y, const img::Rect& box) {
  if (x.size() != kKeypointCount * kBinsX || y.size() != kKeypointCount * kBinsY) {
    throw Error(fmt::format("pose: SimCC outputs of {} and {} values", x.size(), y.size()));
  }
  const img::Affine t = Transform(box);
  Keypoints kps{};
  for (size_t k = 0; k < kKeypointCount; ++k) {
    const Peak px = ArgMax(x.subspan(k * kBinsX, kBinsX));
    const Peak py = ArgMax(y.subspan(k * kBinsY, kBinsY));
    const img::Point p = t.Apply(double(px.bin) / 2, double(py.bin) / 2);
    kps[k] = {float(p.x), float(p.y), std::min(px.value, py.value)};
  }
  return kps;
}

}  // namespace tavrel::vision::pose
