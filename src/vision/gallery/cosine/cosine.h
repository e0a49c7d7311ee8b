// The cosine similarity every vision package uses to compare embeddings.
//
// Deterministic: the sums run in double over sixteen fixed lanes combined in a
// fixed order, with no fused multiply-add, so every machine gets the same
// bits. Pure functions; any thread.
#pragma once

#include <span>

namespace tavrel::gallery {

// The cosine of a and b as a 32-bit float: 0 when their lengths differ, a is
// empty or either has no length; NaN when an element is NaN.
float Cosine(std::span<const float> a, std::span<const float> b);

// Cosine in parts, for callers that compare one vector with many: keep a
// vector's SquaredNorm and CosineOf(Dot(a, b), SquaredNorm(a),
// SquaredNorm(b)) equals Cosine(a, b) bit for bit. Dot reads the shorter
// length; callers check lengths as Cosine does.
double Dot(std::span<const float> a, std::span<const float> b);
double SquaredNorm(std::span<const float> a);
float CosineOf(double dot, double a_norm2, double b_norm2);

}  // namespace tavrel::gallery
