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
  // Segments whose boxes do not overlap can neither cross nor touch: the
  // orientation test below would say the same, at four products each.
  if (std::max(p1.x, p2.x) < std::min(p3.x, p4.x) || std::max(p3.x, p4.x) < std::min(p1.x, p2.x) ||
      std::max(p1.y, p2.y) < std::min(p3.y, p4.y) || std::max(p3.y, p4.y) < std::min(p1.y, p2.y)) {
    return false;
  }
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
  auto on_edge = [x, y](double xi, double yi, double xj, double yj) {
    return x >= std::min(xi, xj) && x <= std::max(xi, xj) && (y - yi) * (xj - xi) == (x - xi) * (yj - yi);
  };
  bool inside = false;
  size_t n = pts.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    double xi = pts[i].x, yi = pts[i].y, xj = pts[j].x, yj = pts[j].y;
    if ((y < yj) != (y < yi)) {
      if (on_edge(xi, yi, xj, yj)) return true;
      if (x < (y - yi) * (xj - xi) / (yj - yi) + xi) inside = !inside;
    } else if (y == yi || y == yj) {
      // Not spanning the point's height, so on the edge only at the height
      // of one of its ends (a horizontal edge included). Most edges take
      // neither branch, and both are rarely taken, so they predict well.
      if (on_edge(xi, yi, xj, yj)) return true;
    }
  }
  return inside;
}

}  // namespace tavrel::vision::geom
