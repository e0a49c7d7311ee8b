#include "vision/lock/box.h"

#include <algorithm>
#include <cmath>

namespace tavrel::lock {

float Diag(const Rect& r) { return float(std::hypot(double(r.W()), double(r.H()))); }

img::Point Foot(const Rect& r) { return {(r.x0 + r.x1) / 2, r.y1}; }

Rect Shifted(const Rect& r, float dx, float dy) { return {r.x0 + dx, r.y0 + dy, r.x1 + dx, r.y1 + dy}; }

Rect ClipUnit(const Rect& r) {
  auto c = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  return {c(r.x0), c(r.y0), c(r.x1), c(r.y1)};
}

bool ContainsPoint(const Rect& r, double x, double y) { return r.x0 <= x && x < r.x1 && r.y0 <= y && y < r.y1; }

bool IsZero(const Rect& r) { return r.x0 == 0 && r.y0 == 0 && r.x1 == 0 && r.y1 == 0; }

}  // namespace tavrel::lock
