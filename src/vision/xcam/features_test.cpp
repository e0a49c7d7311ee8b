// The feature extractors that fill a sample and a track: colour histograms
// (against python's colorsys), shape, gait, facing and box-relative keypoints.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "base/encoding.h"
#include "base/process.h"
#include "vision/pose/skeleton_testing.h"
#include "vision/xcam/colours.h"
#include "vision/xcam/gait.h"
#include "vision/xcam/keypoints.h"
#include "vision/xcam/shape.h"

namespace tavrel::xcam {
namespace {

using namespace std::chrono_literals;
using vision::pose::Keypoints;
using vision::pose::testing::Figure;
using vision::pose::testing::Project;
using enum base::CocoKeypoint;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

img::RGB Uniform(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
  base::Bytes pix(size_t(w * h * 3));
  for (size_t i = 0; i < pix.size(); i += 3) pix[i] = r, pix[i + 1] = g, pix[i + 2] = b;
  return *img::RGB::FromPixels(w, h, std::move(pix));
}

double Norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

TEST(HsvHistTest, MatchesColorsys) {
  const std::vector<img::Rect> rects = {
      {0, 0, 96, 64}, {5.7f, 3.2f, 71.9f, 50.5f}, {-10, -10, 30, 200}, {90, 60, 96, 64}};
  std::vector<std::string> argv = {"/usr/bin/python3", TAVREL_TESTDATA "/oracle/hsv_hist.py"};
  for (const auto& r : rects) argv.push_back(fmt::format("{},{},{},{}", r.x0, r.y0, r.x1, r.y1));
  const base::ProcessResult res = base::RunProcess(argv, {});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::istringstream out(std::string(res.out.begin(), res.out.end()));
  int64_t w = 0, h = 0;
  std::string hex;
  out >> w >> h >> hex;
  auto pic = img::RGB::FromPixels(w, h, *base::HexDecode(hex));
  ASSERT_TRUE(pic.has_value());
  for (const auto& r : rects) {
    SCOPED_TRACE(testing::Message() << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1);
    const auto got = HsvHist(*pic, r);
    int filled = 0;
    for (size_t i = 0; i < kHsvBins; ++i) {
      double want = 0;
      out >> want;
      EXPECT_NEAR(got[i], want, 1e-6) << "bin " << i;
      filled += want > 0;
    }
    EXPECT_GT(filled, 1);
  }
}

TEST(HsvHistTest, CountsNothingOutsideThePicture) {
  const img::RGB pic = Uniform(40, 30, 200, 10, 10);
  for (img::Rect r : {img::Rect{50, 0, 90, 30}, img::Rect{10, 10, 5, 20}, img::Rect{kNaN, kNaN, kNaN, kNaN},
                      img::Rect{-1e30f, -1e30f, -1e20f, -1e20f}}) {
    for (float v : HsvHist(pic, r)) EXPECT_EQ(v, 0);
  }
  // A huge box is clipped, never cast out of range.
  const auto all = HsvHist(pic, {-1e30f, -1e30f, 1e30f, 1e30f});
  EXPECT_EQ(all[0 * 9 + 2 * 3 + 2], 1);  // red, saturated, bright
}

// A standing person filling most of a 400 x 600 picture.
Keypoints Person() { return Project({.yaw = 0, .elevation = 10, .scale = 300, .cx = 200, .cy = 330}); }

TEST(ColoursTest, TorsoThenThighsOfUnitLength) {
  const img::RGB pic = Uniform(400, 600, 30, 60, 200);
  const auto c = Colours(pic, Person());
  ASSERT_EQ(c.size(), kColourSize);
  EXPECT_NEAR(Norm(c), 1, 1e-6);
  EXPECT_FLOAT_EQ(c[5 * 9 + 2 * 3 + 2], c[kHsvBins + 5 * 9 + 2 * 3 + 2]);  // blue in both halves
}

TEST(ColoursTest, WithoutKneesTheThighHalfIsZero) {
  Keypoints k = Person();
  k[kRightKnee].score = 0.39f;
  const auto c = Colours(Uniform(400, 600, 30, 60, 200), k);
  ASSERT_EQ(c.size(), kColourSize);
  for (size_t i = kHsvBins; i < kColourSize; ++i) EXPECT_EQ(c[i], 0);
  EXPECT_NEAR(Norm(c), 1, 1e-6);
}

TEST(ColoursTest, ARegionOutsideThePictureCountsNoPixel) {
  Keypoints k = Person();
  for (auto j : {kLeftShoulder, kRightShoulder}) k[j].y = -500;  // torso region above the picture
  for (auto j : {kLeftHip, kRightHip}) k[j].y = -100;
  const auto c = Colours(Uniform(400, 600, 30, 60, 200), k);
  ASSERT_EQ(c.size(), kColourSize);
  for (size_t i = 0; i < kHsvBins; ++i) EXPECT_EQ(c[i], 0);
  EXPECT_NEAR(Norm(c), 1, 1e-6);  // the thighs still normalise the list
}

TEST(ColoursTest, GrayFillsOnlyTheFirstThreeBinsAndMissingTorsoGivesNone) {
  const auto c = Colours(Uniform(400, 600, 128, 128, 128), Person());
  ASSERT_EQ(c.size(), kColourSize);
  for (size_t i = 3; i < kHsvBins; ++i) EXPECT_EQ(c[i], 0);
  EXPECT_GT(c[1], 0);
  EXPECT_TRUE(Colours(img::RGB(), Person()).empty());
  Keypoints k = Person();
  k[kLeftHip].score = 0.39f;
  EXPECT_TRUE(Colours(Uniform(400, 600, 1, 2, 3), k).empty());
  k[kLeftHip].score = kNaN;
  EXPECT_TRUE(Colours(Uniform(400, 600, 1, 2, 3), k).empty());
}

// The figure's keypoints relative to a box around it, with all scores 0.9.
std::vector<KP> Relative(const Figure& f, const img::Rect& box) {
  Keypoints k = Project(f);
  for (auto& p : k) p.score = 0.9f;
  return NormKeypoints(k, box);
}

TEST(ShapeTest, StrictNeedsABoxOf160) {
  const Figure f{.elevation = 10, .scale = 100, .cx = 50, .cy = 90};
  const img::Rect box{0, 0, 100, 170};
  const auto kp = Relative(f, box);
  EXPECT_TRUE(ShapeOf(kp, "front", true, 100, 159).empty());
  const auto strict = ShapeOf(kp, "front", true, 100, 160);
  ASSERT_EQ(strict.size(), kShapeSize);
  EXPECT_EQ(ShapeOf(kp, "front", false, 100, 159).size(), kShapeSize);
  // The figure's own proportions: thigh = torso / 1.15, shoulders 0.36 over hips 0.2.
  const auto v = ShapeOf(kp, "front", false, 100, 170);
  EXPECT_NEAR(v[1], 1 / 1.15, 0.03);
  EXPECT_NEAR(v[4], 1.8, 0.02);
  EXPECT_EQ(v[5], -1);
}

TEST(ShapeTest, SideFacingAndRefusals) {
  const auto kp = Relative({.elevation = 10, .scale = 100, .cx = 50, .cy = 90}, {0, 0, 100, 170});
  const auto side = Shape(kp, "side", 100, 170);
  ASSERT_EQ(side.size(), kShapeSize);
  EXPECT_EQ(side[4], -1);
  EXPECT_EQ(side[5], -1);
  EXPECT_TRUE(Shape(std::span(kp).first(16), "front", 100, 170).empty());
  EXPECT_TRUE(Shape(kp, "front", 0, 170).empty());
  EXPECT_TRUE(Shape(kp, "front", kNaN, 170).empty());
  auto nan = kp;
  nan[kLeftHip].x = kNaN;
  EXPECT_TRUE(Shape(nan, "front", 100, 170).empty());
  // Strict refuses a torso leaning over 20 degrees; lenient measures it.
  auto lean = kp;
  for (auto j : {kLeftHip, kRightHip}) lean[j].x += 0.3f;
  EXPECT_TRUE(Shape(lean, "front", 100, 170).empty());
  EXPECT_EQ(ShapeOf(lean, "front", false, 100, 170).size(), kShapeSize);
}

// A walk of n frames over the given seconds, the legs swinging +-amp degrees
// at 1 Hz (a quarter frame out of phase, so no frame falls on a crossing).
std::vector<PoseFrame> Walk(int n, double seconds, double amp) {
  std::vector<PoseFrame> frames;
  const img::Rect box{0, 0, 200, 400};
  for (int i = 0; i < n; ++i) {
    const double t = seconds * i / (n - 1);
    const double stride = amp * std::sin(2 * std::numbers::pi * (t + 0.25 * seconds / n));
    frames.push_back({std::chrono::nanoseconds(int64_t(t * 1e9)),
                      Relative({.yaw = 90, .stride = stride, .scale = 200, .cx = 100, .cy = 200}, box), 200, 400});
  }
  return frames;
}

TEST(GaitTest, MeasuresAWalk) {
  const auto g = Gait(Walk(30, 2.9, 25));
  ASSERT_EQ(g.size(), kGaitSize);
  // Two swings a second, each crossing the mean twice.
  EXPECT_NEAR(g[0], 2, 0.4);
  EXPECT_GT(g[1], 0.15);
  EXPECT_GT(g[2], 0);
  EXPECT_GE(g[3], 0);
}

TEST(GaitTest, RefusesShortOrStillSequences) {
  EXPECT_TRUE(Gait(Walk(5, 2, 25)).empty());
  EXPECT_TRUE(Gait(Walk(10, 1.1, 25)).empty());
  EXPECT_EQ(Gait(Walk(10, 1.2, 25)).size(), kGaitSize);
  // An ankle spread ranging 0.1 of the torso (0.48 m at 200 pixels a metre,
  // in a box 200 wide).
  auto still = Walk(10, 2, 0);
  for (size_t i = 0; i < still.size(); ++i) still[i].kp[kLeftAnkle].x += float(i % 2) * 0.1f * 96 / 200;
  EXPECT_TRUE(Gait(still).empty());
  // Frames with NaN keypoints or boxes are skipped, never measured.
  auto bad = Walk(10, 2, 25);
  for (size_t i = 0; i < 5; ++i) bad[i].kp[kRightAnkle].x = kNaN, bad[i + 5].box_w = kNaN;
  EXPECT_TRUE(Gait(bad).empty());
}

TEST(FacingTest, Table) {
  struct Case {
    float yaw;
    bool hidden, valid;
    const char* want;
  } cases[] = {{170, false, true, "back"}, {-135, false, true, "back"}, {30, false, true, "front"},
               {30, true, true, ""},       {45, false, true, "front"},  {-90, false, true, "side"},
               {0, false, false, ""}};
  for (const Case& c : cases) {
    vision::pose::Orientation o;
    o.valid = c.valid, o.yaw = c.yaw, o.face_hidden = c.hidden;
    EXPECT_EQ(FacingOf(o), c.want) << c.yaw;
  }
}

TEST(NormKeypointsTest, RelativeToTheBox) {
  Keypoints k{};
  k[3] = {150, 250, 0.7f};
  const auto n = NormKeypoints(k, {100, 200, 300, 600});
  ASSERT_EQ(n.size(), 17u);
  EXPECT_EQ(n[3], (KP{0.25f, 0.125f, 0.7f}));
  // A box narrower than a pixel divides by 1.
  EXPECT_EQ(NormKeypoints(k, {150, 250, 150, 250})[3], (KP{0, 0, 0.7f}));
}

}  // namespace
}  // namespace tavrel::xcam
