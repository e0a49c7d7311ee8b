#include "vision/gallery/cosine/cosine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrel::gallery {
namespace {

// Sixteen independent sums let the CPU keep several additions in flight
// without the compiler reassociating anything itself: element i goes to
// lane i mod 16, and the lanes are added pairwise in a fixed tree.
constexpr size_t kLanes = 16;

// Four lanes of one register; each lane's arithmetic is plain IEEE, so the
// sums are the same whether the CPU does four at once or one at a time.
typedef float Float4 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

double Combine(const double (&acc)[kLanes]) {
  double pairs[kLanes / 2];
  for (size_t k = 0; k < kLanes / 2; ++k) pairs[k] = acc[2 * k] + acc[2 * k + 1];
  double quads[kLanes / 4];
  for (size_t k = 0; k < kLanes / 4; ++k) quads[k] = pairs[2 * k] + pairs[2 * k + 1];
  return (quads[0] + quads[1]) + (quads[2] + quads[3]);
}

}  // namespace

// One clone for CPUs with AVX2 (four doubles per instruction), one for any
// other; both add in the same order.
__attribute__((target_clones("avx2", "default"))) double Dot(std::span<const float> a, std::span<const float> b) {
  size_t n = std::min(a.size(), b.size());
  Double4 sum[kLanes / 4] = {};  // lanes 4j to 4j + 3
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 4
    for (size_t j = 0; j < kLanes / 4; ++j) {
      Float4 x, y;
      std::memcpy(&x, a.data() + i + 4 * j, sizeof x);
      std::memcpy(&y, b.data() + i + 4 * j, sizeof y);
      sum[j] += __builtin_convertvector(x, Double4) * __builtin_convertvector(y, Double4);
    }
  }
  double acc[kLanes];
  for (size_t k = 0; k < kLanes; ++k) acc[k] = sum[k / 4][k % 4];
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
