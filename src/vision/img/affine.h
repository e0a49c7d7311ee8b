// The 2x3 transform of face alignment and pose crops: (x, y) maps to
// (a*x + b*y + c, d*x + e*y + f). Values, no state: safe from any thread.
#pragma once

#include <span>

#include "vision/img/rect.h"

namespace tavrel::img {

struct Affine {
  double a = 1, b = 0, c = 0;
  double d = 0, e = 1, f = 0;  // the default is the identity

  Point Apply(double x, double y) const { return {a * x + b * y + c, d * x + e * y + f}; }
  // The inverse; the identity when the determinant is exactly 0.
  Affine Invert() const;

  bool operator==(const Affine&) const = default;
};

// The least-squares similarity (rotation, uniform scale, translation, no
// reflection) mapping the source points onto the first src.size() points of
// dst. dst must hold at least as many points as src; the identity when src is
// empty or all its points are equal.
Affine SimilarityFromPoints(std::span<const Point> src, std::span<const Point> dst);

}  // namespace tavrel::img
