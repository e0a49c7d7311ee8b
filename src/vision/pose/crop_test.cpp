#include "vision/pose/crop.h"

#include <gtest/gtest.h>

#include <limits>

#include "vision/pose/errors.h"
#include "vision/pose/pose_testing.h"

namespace tavrel::vision::pose {
namespace {

using testing::Uniform;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Transform, WidensToThreeByFourAndEnlargesByAQuarter) {
  struct Case {
    img::Rect box;
    double crop_w, crop_h;  // the crop's size in picture pixels
  } cases[] = {
      {{0, 0, 200, 100}, 250, 200 / 0.75 * 1.25},   // twice as wide as tall: width 1.25 w
      {{10, 20, 60, 320}, 0.75 * 1.25 * 300, 375},  // tall: height 1.25 h
      {{0, 0, 75, 100}, 93.75, 125},                // exactly 3:4
  };
  for (const Case& c : cases) {
    const img::Affine t = Transform(c.box);
    SCOPED_TRACE(c.crop_w);
    EXPECT_DOUBLE_EQ(t.a * kInputWidth, c.crop_w);
    EXPECT_DOUBLE_EQ(t.e * kInputHeight, c.crop_h);
    EXPECT_EQ(t.b, 0);
    EXPECT_EQ(t.d, 0);
    // The crop's outer pixel edges (-0.5 and 191.5 in the model) are the
    // crop's edges around the box centre (pixel centres at integers).
    const img::Point centre = c.box.Center();
    const img::Point lo = t.Apply(-0.5, -0.5), hi = t.Apply(kInputWidth - 0.5, kInputHeight - 0.5);
    EXPECT_NEAR(lo.x, centre.x - c.crop_w / 2 - 0.5, 1e-9);
    EXPECT_NEAR(hi.x, centre.x + c.crop_w / 2 - 0.5, 1e-9);
    EXPECT_NEAR(lo.y, centre.y - c.crop_h / 2 - 0.5, 1e-9);
    EXPECT_NEAR(hi.y, centre.y + c.crop_h / 2 - 0.5, 1e-9);
  }
}

TEST(Transform, RefusesBoxesThatAreNotUsable) {
  const img::Rect bad[] = {
      {kNaN, 0, 10, 10},   {0, 0, kNaN, 10}, {0, kNaN, 10, 10}, {0, 0, 10, kNaN},
      {-kInf, 0, 10, 10},  {0, 0, kInf, 10}, {5, 5, 5, 50},  // zero width
      {5, 5, 50, 5},                                         // zero height
      {50, 5, 5, 50},                                        // inverted
      {0, 0, 1e9f, 100},                                     // 10^9 wide
      {-2e6f, 0, 10, 100},
  };
  for (const img::Rect& b : bad) {
    EXPECT_FALSE(UsableBox(b));
    EXPECT_TRUE(testing::Throws([&] { Transform(b); }, kBadBox)) << b.x0 << " " << b.y0 << " " << b.x1 << " " << b.y1;
  }
  EXPECT_TRUE(UsableBox({-kMaxCoord, -kMaxCoord, kMaxCoord, kMaxCoord}));
  EXPECT_TRUE(UsableBox({0, 0, 1e-3f, 1e-3f}));
}

TEST(Input, NormalisesPlanarRedGreenBlue) {
  // A uniform picture well around the crop: every value of a plane is the
  // byte minus its mean, over its deviation.
  const std::vector<float> in = Input(Uniform(640, 480, 200, 100, 50), {220, 140, 420, 340});
  ASSERT_EQ(in.size(), 147456u);
  const float want[3] = {(200.0f - 123.675f) / 58.395f, (100.0f - 116.28f) / 57.12f, (50.0f - 103.53f) / 57.375f};
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], want[i / 49152]) << i;
}

TEST(Input, PixelsMappedOutsideThePictureStayBlack) {
  // Box (0, 100, 100, 300): crop 187.5 wide centred on x = 50, so model
  // column u maps to x = 0.9765625 u - 43.76171875. Column 44 maps to
  // -0.79 (more than half a pixel out: black); column 45 to 0.18.
  const std::vector<float> in = Input(Uniform(640, 480, 200, 100, 50), {0, 100, 100, 300});
  const size_t row = 128 * kInputWidth;
  EXPECT_EQ(in[row + 44], (0 - 123.675f) / 58.395f);
  EXPECT_EQ(in[row + 45], (200 - 123.675f) / 58.395f);
  // A mapped position between -0.5 and 0 still samples the edge.
  const std::vector<float> edge = Input(Uniform(640, 480, 200, 100, 50), {0.33f, 100, 100.33f, 300});
  EXPECT_EQ(edge[row + 44], (200 - 123.675f) / 58.395f);  // x = -0.46
}

TEST(Input, EmptyPicturesAndBadBoxesAreRefused) {
  EXPECT_TRUE(testing::Throws([] { Input(img::RGB(), {0, 0, 10, 10}); }, kEmptyPicture));
  EXPECT_TRUE(testing::Throws([] { Input(Uniform(4, 4, 1, 2, 3), {0, 0, kNaN, 10}); }, kBadBox));
}

}  // namespace
}  // namespace tavrel::vision::pose
