#include "vision/gallery/cosine/cosine.h"

#include <algorithm>
#include <cmath>

namespace tavrel::gallery {
namespace {

// Eight independent sums let the compiler use vector registers without
// reassociating anything itself: the order of additions is this code's.
constexpr size_t kLanes = 8;

double Combine(const double (&acc)[kLanes]) {
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

double Dot(std::span<const float> a, std::span<const float> b) {
  size_t n = std::min(a.size(), b.size());
  double acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) acc[k] += double(a[i + k]) * double(b[i + k]);
  }
  for (size_t k = 0; i < n; ++i, ++k) acc[k] += double(a[i]) * double(b[i]);
  return Combine(acc);
}

double SquaredNorm(std::span<const float> a) { return Dot(a, a); }

float CosineOf(double dot, double a_norm2, double b_norm2) {
  if (a_norm2 == 0 || b_norm2 == 0) return 0;
  return float(dot / std::sqrt(a_norm2 * b_norm2));
}

float Cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  return CosineOf(Dot(a, b), SquaredNorm(a), SquaredNorm(b));
}

}  // namespace tavrel::gallery
