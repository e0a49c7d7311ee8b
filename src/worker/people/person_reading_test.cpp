#include "worker/people/person_reading.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::worker {
namespace {

// A 4x4 picture: grey left half (100, 100, 100), pure red right half, with
// one black pixel at (0, 0).
img::RGB Fixture() {
  img::RGB pic = img::RGB::Black(4, 4);
  auto pix = pic.mutable_pix();
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = &pix[3 * (y * 4 + x)];
      if (x < 2)
        p[0] = p[1] = p[2] = 100;
      else
        p[0] = 255;
    }
  }
  pix[0] = pix[1] = pix[2] = 0;
  return pic;
}

TEST(MeanLumaSat, ReadsEverySecondPixelOfTheClampedBox) {
  const img::RGB pic = Fixture();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float x0, y0, x1, y1;
    float luma, sat;
  } cases[] = {
      // Visits (0,0) black, (2,0) red, (0,2) grey, (2,2) red.
      {"whole", 0, 0, 4, 4, (0 + 76.245f + 100 + 76.245f) / 4, 0.5f},
      {"grey only", 0.5f, 1.9f, 2, 4, 100, 0},  // truncated to x 0, y 1: (0,1), (0,3)
      {"beyond the picture", -10, -10, 40, 40, (0 + 76.245f + 100 + 76.245f) / 4, 0.5f},
      {"wholly outside", 5, 5, 9, 9, 0, 0},
      {"inverted", 3, 3, 1, 1, 0, 0},
      {"nan", nan, nan, nan, nan, 0, 0},
  };
  for (const Case& c : cases) {
    const LumaSat got = MeanLumaSat(pic, c.x0, c.y0, c.x1, c.y1);
    EXPECT_NEAR(got.luma, c.luma, 1e-3) << c.name;
    EXPECT_NEAR(got.sat, c.sat, 1e-6) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::worker
