// Exact predicates on closed polygons (the last point joins the first).
//
// They decide touching, collinear and on-edge cases on exact comparisons of
// the same products every time, so a zone's answer never depends on the
// machine (the package is built without FMA contraction).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vision/geom/shape.h"

namespace tavrel::vision::geom {

// True when the polygon crosses or touches itself: two consecutive equal
// points (the last and the first included), two edges that are not
// neighbours meeting (edges' ends count), or two neighbouring edges folding
// back onto each other (exactly collinear and pointing the same way from the
// shared corner). O(n^2): callers bound n first.
bool SelfIntersects(std::span<const Point> pts);

// Even-odd point test with a ray towards +x; a point exactly on an edge is
// inside. Allocates nothing, never throws; NaN is never inside.
bool InPolygon(std::span<const Point> pts, double x, double y) noexcept;

// InPolygon with the edges sorted into horizontal bands of the polygon's
// height, so a point tests only the edges of its own band: the same answer
// (each edge decides the same way) at a fraction of the edges. Immutable
// after construction; Contains allocates nothing, never throws and may run
// from many threads at once.
class BandedPolygon {
 public:
  BandedPolygon() = default;
  explicit BandedPolygon(std::vector<Point> pts);
  bool Contains(double x, double y) const noexcept;

 private:
  static constexpr size_t kBands = 8;
  size_t BandOf(double y) const noexcept;

  std::vector<Point> pts_;
  double y0_ = 0;
  double scale_ = 0;
  // Edge numbers (edge i runs from point i back to point i-1), band by band;
  // band b's are band_edges_[band_start_[b] .. band_start_[b+1]).
  std::vector<uint32_t> band_edges_;
  std::array<uint32_t, kBands + 1> band_start_{};
};

}  // namespace tavrel::vision::geom
