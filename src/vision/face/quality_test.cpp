#include "vision/face/quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>

#include "vision/face/face_testing.h"

namespace tavrel::vision::face {
namespace {

using testing::Solid;

// Eyes on a horizontal line `eyes` apart, the nose shifted sideways by
// `nose_dx`, nose and mouth `nose_y` and `mouth_y` below the eyes.
Detection Face(double eyes, double nose_dx, double nose_y, double mouth_y, const PoseCal* cal = nullptr) {
  Detection d;
  d.points.p = {{{100, 100},
                 {100 + eyes, 100},
                 {100 + eyes / 2 + nose_dx, 100 + nose_y},
                 {100, 100 + mouth_y},
                 {100 + eyes, 100 + mouth_y}}};
  d.pose = cal;
  return d;
}

// A crop whose window alternates a and b pixel by pixel (sharp).
img::RGB Checker(uint8_t a, uint8_t b) {
  img::RGB pic = img::RGB::Black(112, 112);
  auto px = pic.mutable_pix();
  for (int64_t y = 0; y < 112; ++y)
    for (int64_t x = 0; x < 112; ++x) {
      uint8_t* p = &px[3 * (y * 112 + x)];
      p[0] = (x + y) % 2 ? a : b;
      p[1] = p[0] / 2;
      p[2] = p[0];
    }
  return pic;
}

TEST(PoseTest, LabelsAndDegenerateLandmarks) {
  EXPECT_EQ(PoseLabel(15, 12), "front");
  EXPECT_EQ(PoseLabel(-15, -12), "front");
  EXPECT_EQ(PoseLabel(0, 20), "down");
  EXPECT_EQ(PoseLabel(0, -20), "up");
  EXPECT_EQ(PoseLabel(20, 16), "left");  // 20/15 = 16/12: yaw wins the tie
  EXPECT_EQ(PoseLabel(-20, 0), "right");
  // Coinciding eyes.
  Detection d = Face(0, 0, 15, 30);
  Quality q = Assess(Checker(60, 200), kDefaultLimits, d);
  EXPECT_EQ(q.yaw, 90);
  EXPECT_EQ(q.pitch, 0);
  EXPECT_EQ(q.pose, "left");
  EXPECT_EQ(q.reason, "too_small");
  // The mouth above the eyes.
  EXPECT_EQ(EstimatePose(Face(30, 0, 15, -30)).yaw, 90);
}

TEST(PoseTest, YawAndPitchFromLandmarks) {
  // Nose 0.49 of the way to the mouth: pitch 0 with YuNet's calibration;
  // SCRFD's (0.56, 95) reads the same face as looking up.
  PoseAngles a = EstimatePose(Face(60, 0, 49, 100));
  EXPECT_EQ(a.yaw, 0);
  EXPECT_EQ(a.pitch, 0);
  const PoseCal scrfd{0.56, 95};
  EXPECT_NEAR(EstimatePose(Face(60, 0, 49, 100, &scrfd)).pitch, (0.49 - 0.56) * 95, 1e-9);
  // The nose toward the right eye by sin(30°) x 0.42 x 100: yaw 30.
  EXPECT_NEAR(EstimatePose(Face(60, 0.5 * 0.42 * 100, 49, 100)).yaw, 30, 1e-9);
}

TEST(AssessTest, LightingLabels) {
  EXPECT_EQ(Assess(Solid(112, 112, 200, 200, 200), kDefaultLimits, Face(60, 0, 49, 100)).lighting, "infrared");
  EXPECT_EQ(Assess(Solid(112, 112, 30, 30, 30), kDefaultLimits, Face(60, 0, 49, 100)).lighting, "infrared");
  EXPECT_EQ(Assess(Solid(112, 112, 200, 150, 100), kDefaultLimits, Face(60, 0, 49, 100)).lighting, "day");
  EXPECT_EQ(Assess(Solid(112, 112, 80, 60, 40), kDefaultLimits, Face(60, 0, 49, 100)).lighting, "dim");
}

TEST(AssessTest, GuidedLimitsJudgeTurnedEyesFrontally) {
  EXPECT_NEAR(FrontalEyeDistance(25, 60), 25 / std::cos(std::numbers::pi / 4), 1e-5);
  EXPECT_NEAR(FrontalEyeDistance(25, -30), 25 / std::cos(std::numbers::pi / 6), 1e-5);
  // Yaw 60: the nose sin(60°) x 0.42 x w toward the right eye.
  const double dx = std::sin(std::numbers::pi / 3) * 0.42 * 30;
  const img::RGB crop = Checker(60, 200);
  Quality q = Assess(crop, kGuidedLimits, Face(25, dx, 15, 30));
  EXPECT_NEAR(q.yaw, 60, 1e-4);
  EXPECT_EQ(q.eye_distance, 25);  // never corrected
  EXPECT_EQ(q.reason, "extreme_pose");
  EXPECT_EQ(Assess(crop, kSampleLimits, Face(25, dx, 15, 30)).reason, "too_small");
  const double k = 19.9 / 25;
  EXPECT_EQ(Assess(crop, kGuidedLimits, Face(19.9, dx * k, 15 * k, 30 * k)).reason, "too_small");
}

TEST(AssessTest, ReasonsAreExclusiveAndOrdered) {
  const Detection big = Face(60, 0, 49, 100);
  struct Case {
    img::RGB crop;
    Detection d;
    std::string reason;
  };
  Case cases[] = {
      {img::RGB::Black(112, 112), Face(10, 0, 5, 10), "too_small"},  // also dark and blurry
      {img::RGB::Black(112, 112), Face(60, 0, 90, 100), "extreme_pose"},
      {img::RGB::Black(112, 112), big, "too_dark"},
      {Solid(112, 112, 255, 255, 255), big, "overexposed"},
      {Solid(112, 112, 200, 150, 100), big, "too_blurry"},
      {Checker(60, 200), big, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Assess(c.crop, kDefaultLimits, c.d).reason, c.reason) << c.reason;
}

TEST(AssessTest, ScoreBounds) {
  // Window rows 20..59 burnt out: Clipped 0.5 and score 0.
  img::RGB half = Checker(60, 200);
  auto px = half.mutable_pix();
  for (int64_t i = 3 * 112 * 20; i < 3 * 112 * 60; ++i) px[i] = 255;
  Quality q = Assess(half, kDefaultLimits, Face(60, 0, 49, 100));
  EXPECT_EQ(q.clipped, 0.5f);
  EXPECT_EQ(q.score, 0);
  // Large, sharp, bright, frontal and unclipped: 1.
  q = Assess(Checker(60, 200), kDefaultLimits, Face(60, 0, 49, 100));
  EXPECT_GE(q.sharpness, 250);
  EXPECT_GE(q.brightness, 90);
  EXPECT_EQ(q.score, 1);
}

// Brightness, clipping, colourfulness and sharpness against numpy.
TEST(AssessTest, WindowMeasuresMatchNumpy) {
  img::RGB crop = img::RGB::Black(112, 112);
  uint32_t s = 7;
  for (uint8_t& b : crop.mutable_pix()) b = uint8_t((s = s * 1103515245 + 12345) >> 20);
  const std::string file = ::testing::TempDir() + "/face_quality_crop.raw";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(crop.pix().data()), crop.pix().size());
  const std::string cmd =
      "/usr/bin/python3 -c '\n"
      "import numpy as np, sys\n"
      "p = np.fromfile(sys.argv[1], np.uint8).reshape(112, 112, 3).astype(np.int64)\n"
      "y = (77 * p[..., 0] + 150 * p[..., 1] + 29 * p[..., 2]) >> 8\n"
      "w = y[20:100, 20:92]\n"
      "l = 4 * w - y[20:100, 19:91] - y[20:100, 21:93] - y[19:99, 20:92] - y[21:101, 20:92]\n"
      "print(\"%.6f %.6f %.6f\" % (w.mean(), (w >= 250).mean(), (l * l).mean() - l.mean() ** 2))\n"
      "' " +
      file;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  double bright = 0, clipped = 0, sharp = 0;
  ASSERT_EQ(fscanf(pipe, "%lf %lf %lf", &bright, &clipped, &sharp), 3);
  pclose(pipe);
  Quality q = Assess(crop, kDefaultLimits, Face(60, 0, 49, 100));
  EXPECT_NEAR(q.brightness, bright, 1e-3);
  EXPECT_NEAR(q.clipped, clipped, 1e-6);
  EXPECT_NEAR(q.sharpness, sharp, 1e-2 * sharp / 1000 + 1e-3);
}

TEST(HeadRegionTest, EdgesAndHeights) {
  EXPECT_EQ(HeadRegion({0, 0, 100, 300}), (img::Rect{-10, -15, 110, 150}));
  EXPECT_EQ(HeadRegion({0, 0, 200, 100}), (img::Rect{-20, -5, 220, 100}));
  const std::vector<img::Rect> people{{0, 0, 100, 300}};
  auto at = [](float cx, float cy) { return img::Rect{cx - 5, cy - 5, cx + 5, cy + 5}; };
  EXPECT_TRUE(InHeadRegion(people, at(-10, 50)));   // left edge
  EXPECT_FALSE(InHeadRegion(people, at(110, 50)));  // right edge
  EXPECT_TRUE(InHeadRegion(people, at(50, -15)));   // top edge
  EXPECT_FALSE(InHeadRegion(people, at(50, 150)));  // bottom edge
  EXPECT_FALSE(InHeadRegion({}, at(50, 50)));
}

}  // namespace
}  // namespace tavrel::vision::face
