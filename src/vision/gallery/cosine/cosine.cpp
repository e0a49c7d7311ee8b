#include "vision/gallery/cosine/cosine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrel::gallery {
namespace {

// Eight independent sums let the compiler use vector registers without
// reassociating anything itself: the order of additions is this code's.
constexpr size_t kLanes = 8;

// Four lanes of one register; each lane's arithmetic is plain IEEE, so the
// sums are the same whether the CPU does four at once or one at a time.
typedef float Float4 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

double Combine(const double (&acc)[kLanes]) {
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

// One clone for CPUs with AVX2 (four doubles per instruction), one for any
// other; both add in the same order.
__attribute__((target_clones("avx2", "default"))) double Dot(std::span<const float> a, std::span<const float> b) {
  size_t n = std::min(a.size(), b.size());
  Double4 low = {}, high = {};  // lanes 0-3 and 4-7
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Float4 a0, a1, b0, b1;
    std::memcpy(&a0, a.data() + i, sizeof a0);
    std::memcpy(&a1, a.data() + i + 4, sizeof a1);
    std::memcpy(&b0, b.data() + i, sizeof b0);
    std::memcpy(&b1, b.data() + i + 4, sizeof b1);
    low += __builtin_convertvector(a0, Double4) * __builtin_convertvector(b0, Double4);
    high += __builtin_convertvector(a1, Double4) * __builtin_convertvector(b1, Double4);
  }
  double acc[kLanes] = {low[0], low[1], low[2], low[3], high[0], high[1], high[2], high[3]};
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
