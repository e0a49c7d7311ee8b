#include "vision/geom/number.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace tavrel::vision::geom {
namespace {

TEST(NumberTest, ChoosesTheFormByExponentNotLength) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.25, "0.25"},
      {360, "360"},
      {-360.5, "-360.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00005, "5e-05"},
      {1e-320, "1e-320"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {1.7777777777777777, "1.7777777777777777"},
      {0.01 * 100, "1"},
      {0.001 * 100, "0.1"},
      {100, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.v), c.want) << c.v;
}

// The fewest %e digits that read back, from the C library, and the form the
// exponent asks for: an oracle independent of to_chars.
std::string Oracle(double v) {
  char buf[64];
  for (int p = 0; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  const char* e = std::strchr(buf, 'e');
  int exp = std::atoi(e + 1);
  if (exp < -4 || exp >= 6) return buf;
  int digits = static_cast<int>(e - buf) - (std::signbit(v) ? 1 : 0) - (std::strchr(buf, '.') ? 1 : 0);
  std::snprintf(buf, sizeof buf, "%.*f", std::max(digits - 1 - exp, 0), v);
  return buf;
}

TEST(NumberTest, MatchesTheShortestPrintfDigitsOnRandomDoubles) {
  std::mt19937_64 rng(57);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  std::uniform_int_distribution<int> exponent(-12, 12);
  for (int i = 0; i < 20000; ++i) {
    double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    if (i % 3 == 0) v = std::round(v * 1000) / 1000;  // short decimals too
    ASSERT_EQ(FormatG(v), Oracle(v)) << i;
    ASSERT_EQ(std::strtod(FormatG(v).c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace tavrel::vision::geom
