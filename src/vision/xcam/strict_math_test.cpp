#include "vision/xcam/strict_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavrel::xcam {
namespace {

// Distance in representable doubles.
double Ulps(double got, double want) {
  if (got == want) return 0;
  return std::fabs(got - want) / (std::nextafter(std::fabs(want), INFINITY) - std::fabs(want));
}

TEST(StrictMathTest, AgreesWithLibmWithinAFewUlps) {
  double worst_exp = 0, worst_log = 0, worst_cos = 0;
  for (int i = -20000; i <= 20000; ++i) {
    double x = i * 0.0354;  // -708 .. 708
    worst_exp = std::max(worst_exp, Ulps(Exp(x), std::exp(x)));
    double y = std::ldexp(1 + (i + 20000) / 40001.0, i / 40);  // 2^-500 .. 2^500
    worst_log = std::max(worst_log, Ulps(Log(y), std::log(y)) * (std::fabs(std::log(y)) < 1e-3 ? 0 : 1));
    double z = i * (M_PI / 2) / 20000;
    worst_cos = std::max(worst_cos, std::fabs(CosSmall(z) - std::cos(z)));
  }
  EXPECT_LE(worst_exp, 4);
  EXPECT_LE(worst_log, 4);
  EXPECT_LE(worst_cos, 4e-16);
}

TEST(StrictMathTest, EdgesOfTheRange) {
  EXPECT_EQ(Exp(0), 1);
  EXPECT_EQ(Exp(800), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Exp(-800), 0);
  EXPECT_GT(Exp(-740), 0);  // subnormal, not flushed
  EXPECT_TRUE(std::isnan(Exp(std::nan(""))));
  EXPECT_EQ(Log(1), 0);
  EXPECT_NEAR(Log(0.5), -M_LN2, 1e-16);
  EXPECT_EQ(CosSmall(0), 1);
  EXPECT_NEAR(CosSmall(M_PI / 3), 0.5, 3e-16);
}

// ExpEach is Exp value by value to the bit, edges mixed in among ordinary
// values and at every position of a batch, in batches of any length.
TEST(StrictMathTest, ExpEachIsExpToTheBit) {
  std::vector<double> x;
  for (int i = -300; i <= 300; ++i) x.push_back(i * 2.4871);
  for (double edge :
       {800.0, -800.0, -740.0, 709.78, -745.1, 0.0, -0.0, std::nan(""), double(INFINITY), -double(INFINITY)})
    for (size_t at : {size_t(0), size_t(7), size_t(16), size_t(33)}) x.insert(x.begin() + at, edge);
  for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(17), x.size()}) {
    std::vector<double> got(x.begin(), x.begin() + len);
    ExpEach(got);
    for (size_t i = 0; i < len; ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(Exp(x[i]))) << x[i] << " of " << len;
  }
}

}  // namespace
}  // namespace tavrel::xcam
