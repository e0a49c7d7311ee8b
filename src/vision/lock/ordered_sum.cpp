#include "vision/lock/ordered_sum.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tavrel::lock {
namespace {

typedef uint32_t Words8 __attribute__((vector_size(32)));
typedef float Floats4 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));
constexpr size_t kLanes = 8;

// The least and greatest biased exponents (the field, at least 1) of the
// nonzero values; 255 marks an infinity or NaN.
struct Exponents {
  uint32_t lo = 255, hi = 0;
};

__attribute__((target_clones("avx2", "default"))) Exponents ExponentsOf(const float* v, size_t n) {
  Words8 lo = Words8{} + 255, hi = Words8{} + 0;
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Words8 bits;
    std::memcpy(&bits, v + i, sizeof bits);
    const Words8 field = (bits >> 23) & 0xff;
    const Words8 e = field | (Words8(field == 0) & 1);
    const Words8 nonzero = Words8((bits & 0x7fffffff) != 0);
    const Words8 least = (e & nonzero) | (~nonzero & 255);
    lo = least < lo ? least : lo;
    hi = e > hi ? e : hi;
  }
  Exponents out;
  for (size_t k = 0; k < kLanes; ++k) {
    out.lo = std::min(out.lo, lo[k]);
    out.hi = std::max(out.hi, hi[k]);
  }
  for (; i < n; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    const uint32_t e = std::max<uint32_t>((bits >> 23) & 0xff, 1);
    if ((bits & 0x7fffffff) != 0) out.lo = std::min(out.lo, e);
    out.hi = std::max(out.hi, e);
  }
  return out;
}

__attribute__((target_clones("avx2", "default"))) double LaneSum(const float* v, size_t n) {
  // Four sums side by side, so that no add waits for the one before; held
  // apart, not in an array, so that they stay in registers.
  Doubles4 s0 = Doubles4{} + 0, s1 = s0, s2 = s0, s3 = s0;
  auto add = [](Doubles4& sum, const float* p) {
    Floats4 x;
    std::memcpy(&x, p, sizeof x);
    sum += __builtin_convertvector(x, Doubles4);
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    add(s0, v + i);
    add(s1, v + i + 4);
    add(s2, v + i + 8);
    add(s3, v + i + 12);
  }
  const Doubles4 all = (s0 + s1) + (s2 + s3);
  double sum = (all[0] + all[1]) + (all[2] + all[3]);
  for (; i < n; ++i) sum += v[i];
  return sum;
}

}  // namespace

double OrderedSum(std::span<const float> v) {
  // A finite float with exponent field e is a multiple of q = 2^(e - 150),
  // so all are multiples of the q of the least e among the nonzero ones,
  // and each is below 2^(hi - 126). While n such values sum to at most
  // 2^53 q, every partial sum in any order is a multiple of q that a
  // double holds exactly: no addition rounds, and any order gives the
  // exact sum that the one-by-one order gives.
  const Exponents e = ExponentsOf(v.data(), v.size());
  const int n_bits = std::bit_width(v.size());
  if (e.hi < 255 && e.lo <= e.hi && int(e.hi) - int(e.lo) + n_bits <= 29) return LaneSum(v.data(), v.size());
  double sum = 0;
  for (const float x : v) sum += x;
  return sum;
}

}  // namespace tavrel::lock
