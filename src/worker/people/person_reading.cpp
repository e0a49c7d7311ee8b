#include "worker/people/person_reading.h"

#include <algorithm>
#include <cmath>

namespace tavrel::worker {

namespace {

// The box edge clamped to [0, limit] and truncated; NaN counts as 0.
int64_t Edge(float v, int64_t limit) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<float>(limit)) return limit;
  return static_cast<int64_t>(v);
}

}  // namespace

const LumaTerms& Luma601() {
  static const LumaTerms t = [] {
    LumaTerms t{};
    for (int v = 0; v < 256; ++v) {
      t.r[v] = 0.299 * v;
      t.g[v] = 0.587 * v;
      t.b[v] = 0.114 * v;
    }
    return t;
  }();
  return t;
}

LumaSat MeanLumaSat(const img::RGB& pic, float x0, float y0, float x1, float y1) {
  const int64_t left = Edge(x0, pic.w()), top = Edge(y0, pic.h());
  const int64_t right = Edge(x1, pic.w()), bottom = Edge(y1, pic.h());
  const auto pix = pic.pix();
  const LumaTerms& terms = Luma601();
  double luma = 0, sat = 0;
  int64_t n = 0;
  for (int64_t y = top; y < bottom; y += 2) {
    for (int64_t x = left; x < right; x += 2) {
      const uint8_t* p = &pix[static_cast<size_t>(3 * (y * pic.w() + x))];
      const int mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
      luma += terms.Of(p);
      if (mx > 0) sat += static_cast<double>(mx - mn) / mx;
      ++n;
    }
  }
  if (n == 0) return {};
  return {static_cast<float>(luma / static_cast<double>(n)), static_cast<float>(sat / static_cast<double>(n))};
}

std::string_view FacingGroup(std::string_view facing) {
  if (facing == "front" || facing == "front_left" || facing == "front_right") return "front";
  if (facing == "left" || facing == "right") return "side";
  if (facing == "back" || facing == "back_left" || facing == "back_right") return "back";
  return {};
}

bool SkeletonOK(const FrameMeta& m) {
  if (m.kp.size() != vision::pose::kKeypointCount || FacingGroup(m.facing).empty()) return false;
  int n = 0;
  double sum = 0;
  for (size_t i = 5; i < vision::pose::kKeypointCount; ++i) {
    if (m.kp[i].score < 0.3f) continue;
    ++n;
    sum += m.kp[i].score;
  }
  return n >= 8 && sum / n >= 0.5;
}

}  // namespace tavrel::worker
