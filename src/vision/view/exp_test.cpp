#include "vision/view/exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace tavrel::view
