#include "vision/lock/ordered_sum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavrel::lock {
namespace {

double OneByOne(const std::vector<float>& v) {
  double sum = 0;
  for (const float x : v) sum += x;
  return sum;
}

// Sums that add side by side and sums that must not: values of a few
// binades (edge maps), of many (where a partial sum rounds), tiny and
// subnormal ones, signs, zeros, infinities and NaN, at lengths that leave
// every kind of tail.
TEST(OrderedSumTest, EqualsTheSumInOrderBitForBit) {
  std::mt19937 rng(117);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  const struct {
    const char* name;
    std::function<float(size_t)> value;
  } kinds[] = {
      {"edges", [&](size_t) { return std::sqrt(float(rng() % 100000)); }},
      {"grey levels", [&](size_t) { return uniform(0, 361); }},
      {"many binades", [&](size_t) { return std::ldexp(uniform(1, 2), int(rng() % 60) - 30); }},
      {"twenty binades", [&](size_t) { return std::ldexp(uniform(1, 2), int(rng() % 21) - 10); }},
      {"one huge", [&](size_t i) { return i == 7 ? 1e30f : uniform(0, 1); }},
      {"tiny", [&](size_t) { return uniform(0, 1) * 1e-30f; }},
      {"subnormal", [&](size_t) { return std::numeric_limits<float>::denorm_min() * float(rng() % 1000); }},
      {"signed", [&](size_t) { return uniform(-300, 300); }},
      {"zeros", [&](size_t i) { return i % 3 == 0 ? uniform(0, 9) : 0.0f; }},
      {"infinity", [&](size_t i) { return i == 5 ? std::numeric_limits<float>::infinity() : 1.0f; }},
      {"nan", [&](size_t i) { return i == 9 ? std::numeric_limits<float>::quiet_NaN() : 1.0f; }},
  };
  for (const auto& kind : kinds) {
    for (const size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(14400), size_t(14407)}) {
      std::vector<float> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = kind.value(i);
      const double want = OneByOne(v), got = OrderedSum(v);
      const std::string what = std::string(kind.name) + ", " + std::to_string(n) + " values";
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
      } else {
        EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << what << ": " << got << " " << want;
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::lock
