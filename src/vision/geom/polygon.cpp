#include "vision/geom/polygon.h"

#include <algorithm>

namespace tavrel::vision::geom {
namespace {

// The sign of the turn a -> b -> c, on the exact product difference.
int Orient(const Point& a, const Point& b, const Point& c) {
  double d = (c.y - a.y) * (b.x - a.x) - (c.x - a.x) * (b.y - a.y);
  return d > 0 ? 1 : d < 0 ? -1 : 0;
}

// c within the box of segment ab, edges included.
bool OnSegment(const Point& a, const Point& b, const Point& c) {
  return c.x >= std::min(a.x, b.x) && c.x <= std::max(a.x, b.x) && c.y >= std::min(a.y, b.y) &&
         c.y <= std::max(a.y, b.y);
}

bool SegmentsMeet(const Point& p1, const Point& p2, const Point& p3, const Point& p4) {
  int o1 = Orient(p1, p2, p3);
  int o2 = Orient(p1, p2, p4);
  int o3 = Orient(p3, p4, p1);
  int o4 = Orient(p3, p4, p2);
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  return (o1 == 0 && OnSegment(p1, p2, p3)) || (o2 == 0 && OnSegment(p1, p2, p4)) ||
         (o3 == 0 && OnSegment(p3, p4, p1)) || (o4 == 0 && OnSegment(p3, p4, p2));
}

// Edges PQ and PR sharing corner P lie on one line and point the same way.
bool FoldsBack(const Point& p, const Point& q, const Point& r) {
  double qx = q.x - p.x, qy = q.y - p.y, rx = r.x - p.x, ry = r.y - p.y;
  return qx * ry - qy * rx == 0 && qx * rx + qy * ry > 0;
}

}  // namespace

bool SelfIntersects(std::span<const Point> pts) {
  size_t n = pts.size();
  for (size_t i = 0; i < n; ++i) {
    if (pts[i] == pts[(i + 1) % n]) return true;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (j == i + 1) {
        if (FoldsBack(pts[i + 1], pts[i], pts[(i + 2) % n])) return true;
      } else if (i == 0 && j == n - 1) {
        if (FoldsBack(pts[0], pts[1], pts[n - 1])) return true;
      } else if (SegmentsMeet(pts[i], pts[i + 1], pts[j], pts[(j + 1) % n])) {
        return true;
      }
    }
  }
  return false;
}

bool InPolygon(std::span<const Point> pts, double x, double y) noexcept {
  bool inside = false;
  size_t n = pts.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    double xi = pts[i].x, yi = pts[i].y, xj = pts[j].x, yj = pts[j].y;
    if ((y - yi) * (xj - xi) == (x - xi) * (yj - yi) && x >= std::min(xi, xj) && x <= std::max(xi, xj) &&
        y >= std::min(yi, yj) && y <= std::max(yi, yj)) {
      return true;
    }
    if ((y < yj) != (y < yi) && x < (y - yi) * (xj - xi) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

}  // namespace tavrel::vision::geom
