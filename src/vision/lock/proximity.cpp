#include "vision/lock/proximity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel::lock {

double Proximity(int64_t w, int64_t h, const Rect& p, const Rect& l) {
  const double W = double(std::max<int64_t>(w, 1)), H = double(std::max<int64_t>(h, 1));
  const double hp = double(p.y1 - p.y0) * H;
  // Also refuses NaN: no height, no scale.
  if (!(hp > 1)) return std::numeric_limits<double>::infinity();
  const double gx = std::max({0.0, double(l.x0 - p.x1), double(p.x0 - l.x1)}) * W;
  const float fy = p.y1;  // the foot line
  const double gy = std::max({0.0, double(l.y0 - fy), double(fy - l.y1)}) * H;
  // Standing at the object: the feet may reach a little below its box.
  if (p.Intersect(l).Area() > 0 && gx == 0 && l.y0 <= fy && fy <= l.y1 + 0.1f * (l.y1 - l.y0)) {
    return 0;
  }
  return std::hypot(gx, gy) / (hp / kPersonHeight);
}

bool InZone(const Lock& def, double x, double y) {
  if (def.zone) return def.zone->Contains(x, y);
  return InPolygon(def.polygon, def.box, x, y);
}

bool InPolygon(std::span<const std::pair<float, float>> pts, const Rect& box, double x, double y) {
  if (pts.size() < 3) return ContainsPoint(box, x, y);
  bool in = false;
  for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
    const double xi = pts[i].first, yi = pts[i].second, xj = pts[j].first, yj = pts[j].second;
    if ((y < yj) != (y < yi) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

}  // namespace tavrel::lock
