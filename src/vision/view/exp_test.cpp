#include "vision/view/exp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavrel::view {
namespace {

TEST(ExpTest, AgreesWithLibmWithinTwoUlp) {
  auto close = [](double x) {
    const double want = std::exp(x);
    return std::fabs(Exp(x) - want) <= 2 * (std::nextafter(want, HUGE_VAL) - want);
  };
  for (double x = -744; x <= 709; x += 0.0137) ASSERT_TRUE(close(x)) << x;
  // Around the reduction's seams: half a table step either side of zero.
  for (double x : {0.0, -1e-300, 1e-17, -0.5 * std::log(2.0) / 64, 0.5 * std::log(2.0) / 64})
    EXPECT_TRUE(close(x)) << x;
  EXPECT_EQ(Exp(0), 1);
}

TEST(ExpTest, Limits) {
  EXPECT_EQ(Exp(-746), 0);
  EXPECT_EQ(Exp(-std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(Exp(710), HUGE_VAL);
  EXPECT_TRUE(std::isnan(Exp(std::numeric_limits<double>::quiet_NaN())));
}

TEST(ExpTest, ExpEachGivesExpsBitsForEveryValue) {
  auto same = [](double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); };
  auto check = [&](std::vector<double> x) {
    std::vector<double> y = x;
    ExpEach(y);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(same(y[i], Exp(x[i]))) << x[i];
  };
  // Dense over the range four lanes compute together, then its edges, the
  // reduction's seams, and values that must go one by one among the others.
  std::vector<double> dense;
  for (double x = -710; x <= 711; x += 0.000731) dense.insert(dense.end(), {x, x + 0.00013, -x * 0.5, x * 1e-9});
  check(dense);
  for (double x : {-708.0, -707.999, 709.0, 708.999, -1e-300, 0.0, -0.0, 0.5 * std::log(2.0) / 64}) {
    check({x, -x, x, 0});
  }
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = HUGE_VAL;
  for (double odd : {nan, inf, -inf, -708.0001, 709.0001, -745.5, -744.0, 709.9, 1e300}) {
    check({-1, odd, 2, -3, 4});
    check({odd, odd, odd, odd, odd, odd});
  }
}

}  // namespace
}  // namespace tavrel::view
