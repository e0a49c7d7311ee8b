#include "vision/pose/planar.h"

#include <gtest/gtest.h>

#include <vector>

#include "vision/img/picture_testing.h"
#include "vision/pose/crop.h"

namespace tavrel::vision::pose {
namespace {

// The bytes themselves, so the planes can be compared with Warp's pixels.
const ChannelTable kBytes([](int, int b) { return float(b); });

TEST(WarpPlanar, SamplesExactlyAsWarp) {
  const img::RGB pic = img::testing::NoiseRgb(97, 61, 67);
  const img::Rect boxes[] = {
      {20, 10, 60, 50},                // inside
      {0, 0, 97, 61},                  // the whole picture, crop beyond every edge
      {-30, -20, 10, 15},              // partly outside, top left
      {90.3f, 55.7f, 96.9f, 60.9f},    // a few pixels at the bottom right corner
      {500, 500, 600, 700},            // far outside: all black
      {40.25f, 30.5f, 40.75f, 31.5f},  // under a pixel: heavy upsampling
      {-1e5f, -1e5f, 1e5f, 1e5f},      // huge: the picture shrinks to a few pixels
      {0.33f, 12, 30.33f, 52},         // a column that maps between -0.5 and 0
  };
  for (const auto& [w, h] : {std::pair{kInputWidth, kInputHeight}, std::pair{112, 224}, std::pair{5, 3}}) {
    for (const img::Rect& box : boxes) {
      const img::Affine t = CropTransform(box, w, h, 1.25);
      const img::RGB want = pic.Warp(t, w, h);
      std::vector<float> got(size_t(3 * w * h));
      WarpPlanar(pic, t, w, h, kBytes, got);
      const size_t plane = size_t(w * h);
      size_t differ = 0;
      for (size_t i = 0; i < plane; ++i) {
        for (size_t c = 0; c < 3; ++c) differ += got[c * plane + i] != float(want.pix()[i * 3 + c]);
      }
      EXPECT_EQ(differ, 0u) << w << "x" << h << " box " << box.x0 << " " << box.y0 << " " << box.x1 << " " << box.y1;
    }
  }
}

}  // namespace
}  // namespace tavrel::vision::pose
