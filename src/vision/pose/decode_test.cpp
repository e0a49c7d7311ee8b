#include "vision/pose/decode.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "vision/pose/crop.h"
#include "vision/pose/errors.h"
#include "vision/pose/pose_testing.h"

namespace tavrel::vision::pose {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Outputs {
  std::vector<float> x = std::vector<float>(kKeypointCount * kBinsX);
  std::vector<float> y = std::vector<float>(kKeypointCount * kBinsY);
  void Peak(size_t k, size_t bx, float vx, size_t by, float vy) {
    x[k * kBinsX + bx] = vx;
    y[k * kBinsY + by] = vy;
  }
};

// Box (100, 50, 300, 450): crop 375 x 500, so 1.953125 picture pixels per
// model pixel, offsets 12.9765625 and 0.4765625 (all exact in binary).
constexpr img::Rect kBox{100, 50, 300, 450};

TEST(Decode, MapsBinsThroughTheCrop) {
  Outputs o;
  o.Peak(0, 100, 0.9f, 300, 0.8f);  // model position (50, 150)
  o.Peak(5, 0, 0.3f, 511, 0.7f);
  const Keypoints kps = Decode(o.x, o.y, kBox);
  EXPECT_EQ(kps[0], (Keypoint{1.953125f * 50 + 12.9765625f, 1.953125f * 150 + 0.4765625f, 0.8f}));
  EXPECT_EQ(kps[5], (Keypoint{12.9765625f, 1.953125f * 255.5f + 0.4765625f, 0.3f}));
  // A keypoint with all-zero outputs sits at bin 0 with score 0.
  EXPECT_EQ(kps[1], (Keypoint{12.9765625f, 0.4765625f, 0}));
}

TEST(Decode, FirstOfEqualPeaksAndNoNaN) {
  Outputs o;
  o.Peak(2, 40, 0.6f, 80, 0.6f);
  o.x[2 * kBinsX + 300] = 0.6f;  // a later equal peak
  o.y[2 * kBinsY + 20] = kNaN;   // NaN before the peak never wins
  for (size_t i = 0; i < kBinsX; ++i) o.x[3 * kBinsX + i] = kNaN;
  o.y[3 * kBinsY + 7] = -2;
  for (size_t i = 0; i < kBinsY; ++i) o.y[4 * kBinsY + i] = -1;  // all equal: bin 0
  const Keypoints kps = Decode(o.x, o.y, kBox);
  const img::Affine t = Transform(kBox);
  EXPECT_EQ(kps[2].x, float(t.Apply(20, 0).x));
  EXPECT_EQ(kps[2].y, float(t.Apply(0, 40).y));
  EXPECT_EQ(kps[2].score, 0.6f);
  // No number among the x values: bin 0, and no NaN score.
  EXPECT_EQ(kps[3].x, float(t.Apply(0, 0).x));
  EXPECT_EQ(kps[3].score, 0);
  EXPECT_EQ(kps[4].y, float(t.Apply(0, 0).y));
  EXPECT_EQ(kps[4].score, -1);
}

TEST(Decode, RefusesOtherSizesAndBadBoxes) {
  Outputs o;
  struct Case {
    size_t x, y;
  } cases[] = {{17 * 384 - 1, 17 * 512}, {17 * 512, 17 * 384}, {0, 0}, {17 * 384, 17 * 513}};
  for (const Case& c : cases) {
    std::vector<float> x(c.x), y(c.y);
    try {
      Decode(x, y, kBox);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "pose: SimCC outputs of " + std::to_string(c.x) + " and " + std::to_string(c.y) + " values");
    }
  }
  EXPECT_TRUE(testing::Throws([&] { Decode(o.x, o.y, {0, 0, 0, 0}); }, kBadBox));
}

}  // namespace
}  // namespace tavrel::vision::pose
