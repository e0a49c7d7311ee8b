#include "vision/xcam/colours.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tavrel::xcam {
namespace {

// The bin as its formulas define it, in double precision from the channels
// over 255.
int BinOfTheFormulas(int r, int g, int b) {
  const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
  const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
  const double v = hi / 255.0, d = v - lo / 255.0, s = hi > 0 ? d / v : 0;
  double hue = 0;
  if (hi != lo) {
    hue = hi == r ? 60 * (G - B) / d : hi == g ? 60 * (B - R) / d + 120 : 60 * (R - G) / d + 240;
    if (hue < 0) hue += 360;
  }
  return int(hue / 45) % 8 * 9 + std::min(int(3 * s), 2) * 3 + std::min(int(3 * v), 2);
}

// All 2^24 colours: the integer path and its fallback at the edges give
// every pixel the bin the formulas give it.
TEST(HsvBinTest, EveryColourFallsInTheFormulasBin) {
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        const uint8_t p[3] = {uint8_t(r), uint8_t(g), uint8_t(b)};
        ASSERT_EQ(HsvBin(p), BinOfTheFormulas(r, g, b)) << r << " " << g << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::xcam
