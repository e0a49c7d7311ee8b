#include "vision/lock/measure.h"

#include <cmath>
#include <utility>

#include "vision/lock/saturation.h"

namespace tavrel::lock {

Thresholds ThresholdsOf(Sensitivity s) {
  switch (s) {
    case Sensitivity::kLow: return {0.65f, 0.25f};
    case Sensitivity::kHigh: return {0.82f, 0.08f};
    case Sensitivity::kMedium: break;
  }
  return {0.75f, 0.15f};
}

double MinMovedMeters(Sensitivity s) {
  switch (s) {
    case Sensitivity::kLow: return 0.5;
    case Sensitivity::kHigh: return 0.08;
    case Sensitivity::kMedium: break;
  }
  return 0.15;
}

double ClassHeight(std::string_view label) {
  static constexpr std::pair<std::string_view, double> kHeights[] = {
      {"motorcycle", 1.1}, {"bicycle", 1.0},   {"car", 1.5},          {"truck", 2.5},   {"bus", 3.0},
      {"person", 1.65},    {"suitcase", 0.65}, {"backpack", 0.45},    {"handbag", 0.3}, {"bench", 0.9},
      {"chair", 0.9},      {"dog", 0.5},       {"potted plant", 0.6},
  };
  for (const auto& [name, m] : kHeights) {
    if (name == label) return m;
  }
  return 0;
}

double Meters(std::string_view cls, int64_t w, int64_t h, const Rect& box, double dx, double dy) {
  const double k = ClassHeight(cls);
  const double p = double(box.y1 - box.y0) * double(h);
  // Also refuses NaN heights: no scale, no metres.
  if (k == 0 || !(p > 1)) return 0;
  return std::hypot(dx * double(w), dy * double(h)) / (p / k);
}

bool SameFamily(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto pair = [&](std::string_view x, std::string_view y) { return (a == x && b == y) || (a == y && b == x); };
  return pair("bicycle", "motorcycle") || pair("car", "truck") || pair("truck", "bus");
}

std::optional<Object> Nearest(std::span<const Object> objects, std::string_view cls, const Rect& box) {
  const img::Point c = box.Center();
  const double diag = Diag(box);
  std::optional<Object> best;
  float best_iou = 0;
  double best_dist = diag;
  for (const Object& o : objects) {
    if (!SameFamily(o.label, cls)) continue;
    const float iou = o.box.IoU(box);
    if (iou > best_iou) {
      best_iou = iou;
      best = o;
    } else if (best_iou == 0 && iou == 0) {
      const img::Point oc = o.box.Center();
      const double d = std::hypot(oc.x - c.x, oc.y - c.y);
      if (d < best_dist) {
        best_dist = d;
        best = o;
      }
    }
  }
  return best;
}

bool IsNight(const img::RGB& pic) { return !pic.empty() && Saturation(pic) < 0.04; }

}  // namespace tavrel::lock
