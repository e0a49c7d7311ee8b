// The one polygon under which the app draws a zone, and its comparison.
//
// Pure functions of their inputs, safe from any thread.
#pragma once

#include <vector>

#include "vision/geom/shape.h"

namespace tavrel::vision::geom {

// The most points an outline keeps, and the ellipse samples gathered for it.
inline constexpr size_t kOutlinePoints = 32;

// True when both lists have the same length and every coordinate differs by
// at most 0.0001 from the one at the same place in the other list.
bool SameOutline(const std::vector<Point>& a, const std::vector<Point>& b);

// Andrew's monotone chain: sorted by x then y, exact duplicates dropped;
// fewer than three distinct points come back sorted; otherwise the hull
// without collinear points, from the smallest x (smallest y on ties), with a
// positive shoelace sum (clockwise on the screen).
std::vector<Point> ConvexHull(std::vector<Point> pts);

// Sutherland-Hodgman clipping to x >= 0, x <= 1, y >= 0, y <= 1 (in that
// order), crossings interpolated along the edge; every coordinate then
// clamped into [0, 1].
std::vector<Point> ClipUnit(std::vector<Point> pts);

// x rounded to six decimals, halves away from zero.
double RoundMicro(double v);

}  // namespace tavrel::vision::geom
