// Exact predicates on closed polygons (the last point joins the first).
//
// They decide touching, collinear and on-edge cases on exact comparisons of
// the same products every time, so a zone's answer never depends on the
// machine (the package is built without FMA contraction).
#pragma once

#include <span>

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

}  // namespace tavrel::vision::geom
