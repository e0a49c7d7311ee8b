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

// One edge's share of the point test: true when the point lies exactly on
// the edge; otherwise flips `inside` when the edge crosses the ray towards
// +x. Edges whose height range misses the point's do neither.
// Inlined into both loops: a call per edge would cost more than the test.
[[gnu::always_inline]] inline bool EdgeStep(double x, double y, const Point& pi, const Point& pj, bool& inside) {
  double xi = pi.x, yi = pi.y, xj = pj.x, yj = pj.y;
  auto on_edge = [&] {
    return x >= std::min(xi, xj) && x <= std::max(xi, xj) && (y - yi) * (xj - xi) == (x - xi) * (yj - yi);
  };
  if ((y < yj) != (y < yi)) {
    if (on_edge()) return true;
    inside ^= x < (y - yi) * (xj - xi) / (yj - yi) + xi;
  } else if (y == yi || y == yj) {
    // Not spanning the point's height, so on the edge only at the height of
    // one of its ends (a horizontal edge included). Most edges take neither
    // branch and both are rarely taken, so they predict well.
    if (on_edge()) return true;
  }
  return false;
}

}  // namespace

bool SelfIntersects(std::span<const Point> pts) {
  size_t n = pts.size();
  // The point after i, cyclic (no division in the quadratic walk).
  auto next = [n](size_t i) { return i + 1 == n ? 0 : i + 1; };
  for (size_t i = 0; i < n; ++i) {
    if (pts[i] == pts[next(i)]) return true;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (j == i + 1) {
        if (FoldsBack(pts[j], pts[i], pts[next(j)])) return true;
      } else if (i == 0 && j == n - 1) {
        if (FoldsBack(pts[0], pts[1], pts[n - 1])) return true;
      } else if (SegmentsMeet(pts[i], pts[i + 1], pts[j], pts[next(j)])) {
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
    if (EdgeStep(x, y, pts[i], pts[j], inside)) return true;
  }
  return inside;
}

BandedPolygon::BandedPolygon(std::vector<Point> pts) : pts_(std::move(pts)) {
  if (pts_.empty()) return;
  double y0 = pts_[0].y, y1 = pts_[0].y;
  for (const Point& p : pts_) {
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  y0_ = y0;
  scale_ = y1 > y0 ? kBands / (y1 - y0) : 0;
  // Each edge (from point i back to point i-1) goes into every band from
  // that of its lower end to that of its upper end. BandOf never decreases
  // as y grows, so a point's band lists every edge whose height range holds
  // the point's height, whatever the rounding at band borders.
  std::array<std::vector<uint32_t>, kBands> bands;
  size_t n = pts_.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    size_t lo = BandOf(std::min(pts_[i].y, pts_[j].y)), hi = BandOf(std::max(pts_[i].y, pts_[j].y));
    for (size_t b = lo; b <= hi; ++b) bands[b].push_back(static_cast<uint32_t>(i));
  }
  for (size_t b = 0; b < kBands; ++b) {
    band_start_[b] = static_cast<uint32_t>(band_edges_.size());
    band_edges_.insert(band_edges_.end(), bands[b].begin(), bands[b].end());
  }
  band_start_[kBands] = static_cast<uint32_t>(band_edges_.size());
}

size_t BandedPolygon::BandOf(double y) const noexcept {
  double t = (y - y0_) * scale_;
  if (!(t >= 1)) return 0;  // NaN included
  return t >= kBands ? kBands - 1 : static_cast<size_t>(t);
}

bool BandedPolygon::Contains(double x, double y) const noexcept {
  size_t n = pts_.size();
  if (n == 0) return false;
  size_t b = BandOf(y);
  bool inside = false;
  for (uint32_t k = band_start_[b]; k < band_start_[b + 1]; ++k) {
    uint32_t i = band_edges_[k];
    if (EdgeStep(x, y, pts_[i], pts_[i == 0 ? n - 1 : i - 1], inside)) return true;
  }
  return inside;
}

}  // namespace tavrel::vision::geom
