#include "vision/detect/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/coco.h"
#include "vision/detect/class_table.h"

namespace tavrel::vision::detect {

namespace {

constexpr int64_t kStrides[] = {8, 16, 32};

// A double beyond float's range becomes infinity, as IEEE narrowing gives,
// without relying on the conversion of an out-of-range value.
float Narrow(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Area test that reads a NaN side as no area.
bool HasArea(const img::Rect& r) {
  const float w = r.x1 - r.x0, h = r.y1 - r.y0;
  return (w > 0 ? w : 0) * (h > 0 ? h : 0) > 0;
}

// True when the boxes share no area (touching edges included).
bool Apart(const img::Rect& a, const img::Rect& b) {
  return !(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1);
}

// The COCO index of a label the decoder gave (one of base::kCocoNames).
size_t CocoIndex(std::string_view label) {
  const auto* it = std::find(base::kCocoNames.begin(), base::kCocoNames.end(), label);
  return static_cast<size_t>(it - base::kCocoNames.begin()) % base::kCocoNames.size();
}

}  // namespace

int64_t AnchorCount(int64_t side) {
  int64_t n = 0;
  for (int64_t s : kStrides) n += (side / s) * (side / s);
  return n;
}

std::vector<Anchor> BuildGrid(int64_t side) {
  std::vector<Anchor> grid;
  grid.reserve(static_cast<size_t>(AnchorCount(side)));
  for (int64_t s : kStrides) {
    const int64_t cells = side / s;
    for (int64_t y = 0; y < cells; ++y) {
      for (int64_t x = 0; x < cells; ++x) grid.push_back({float(x), float(y), float(s)});
    }
  }
  return grid;
}

void Decode(std::span<const float> out, std::span<const Anchor> grid, const Frame& frame, float min_score, bool all,
            std::vector<Object>& objs) {
  const std::array<int, 16>& tracked = TrackedIndices();
  const float inv = 1 / frame.scale;
  const float w = static_cast<float>(frame.w), h = static_cast<float>(frame.h);
  for (size_t i = 0; i < grid.size(); ++i) {
    const float* r = out.data() + i * kRowValues;
    const float obj = r[4];
    // Written so that NaN fails each test.
    if (!(obj >= min_score)) continue;
    float best = 0;
    int cls = -1;
    auto consider = [&](int c) {
      const float score = r[5 + c] * obj;
      if (score > best) best = score, cls = c;
    };
    if (all) {
      for (int c = 0; c < kCocoClasses; ++c) consider(c);
    } else {
      for (int c : tracked) consider(c);
    }
    if (cls < 0 || !(best >= min_score) || !std::isfinite(best)) continue;

    const Anchor& a = grid[i];
    const float cx = (a.x + r[0]) * a.stride, cy = (a.y + r[1]) * a.stride;
    const float hw = Narrow(std::exp(double(r[2]))) * a.stride * 0.5f;
    const float hh = Narrow(std::exp(double(r[3]))) * a.stride * 0.5f;
    const img::Rect box{std::max((cx - hw) * inv, 0.0f), std::max((cy - hh) * inv, 0.0f), std::min((cx + hw) * inv, w),
                        std::min((cy + hh) * inv, h)};
    if (!HasArea(box)) continue;
    objs.push_back({box, best, all ? AllGroup(cls) : *TrackedGroup(cls), base::kCocoNames[cls]});
  }
}

void Suppress(std::vector<Object>& objs, float nms, bool by_label) {
  std::stable_sort(objs.begin(), objs.end(), [](const Object& a, const Object& b) { return a.score > b.score; });
  // The boxes kept so far, apart by kind (group or label): objects of other
  // kinds never suppress each other, so each meets only its own.
  std::array<std::vector<img::Rect>, kCocoClasses> kept_boxes;
  // Boxes that do not meet have IoU 0, which exceeds no threshold of 0 or
  // more: most pairs of a busy picture are settled without the division.
  const bool skip_apart = nms >= 0;
  size_t kept = 0;
  for (size_t i = 0; i < objs.size(); ++i) {
    const Object& o = objs[i];
    std::vector<img::Rect>& same = kept_boxes[by_label ? CocoIndex(o.label) : static_cast<size_t>(o.cls)];
    const bool drop = std::any_of(same.begin(), same.end(), [&](const img::Rect& p) {
      return !(skip_apart && Apart(p, o.box)) && p.IoU(o.box) > nms;
    });
    if (drop) continue;
    same.push_back(o.box);
    objs[kept++] = o;
  }
  objs.resize(kept);
}

}  // namespace tavrel::vision::detect
