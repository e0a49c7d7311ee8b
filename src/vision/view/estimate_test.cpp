#include "vision/view/estimate.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "vision/pose/skeleton_testing.h"

namespace tavrel::view {
namespace {

using vision::pose::testing::Figure;
using vision::pose::testing::Project;
using enum base::CocoKeypoint;

Estimate Of(const Figure& f) {
  const Keypoints k = Project(f);
  return FromKeypoints(&k);
}

TEST(EstimateTest, RecoversTheElevationOfAStandingFigure) {
  for (double elevation : {0.0, 20.0, 45.0, 70.0}) {
    for (double yaw : {0.0, 30.0, 60.0}) {
      SCOPED_TRACE(testing::Message() << "elevation " << elevation << " yaw " << yaw);
      const Estimate e = Of({.yaw = yaw, .elevation = elevation});
      ASSERT_TRUE(e.valid);
      // A mean over elevations that cannot go below 0 reads a level camera
      // a little high.
      EXPECT_NEAR(e.deg, elevation, elevation == 0 ? 15 : 7);
      EXPECT_TRUE(e.legs);
      EXPECT_TRUE(e.upright) << e.why;
      EXPECT_EQ(e.why, "");
      EXPECT_GT(e.conf, 0.2f);
      EXPECT_LE(e.conf, 1);
    }
  }
}

TEST(EstimateTest, TorsoScoresBelowThreeTenthsGiveNoReading) {
  Keypoints k = Project({.elevation = 20});
  for (auto& p : k) p.score = 0.9f;
  k[kRightHip].score = 0.3f;
  const Estimate at = FromKeypoints(&k);
  EXPECT_TRUE(at.valid);
  // The weakest torso point at 0.3 gives the floor confidence factor 0.2.
  EXPECT_NEAR(at.conf, 0.2 * std::clamp(1 - at.sd / 30.0, 0.05, 1.0), 1e-6);
  k[kRightHip].score = 0.29f;
  EXPECT_FALSE(FromKeypoints(&k).valid);
  EXPECT_EQ(FromKeypoints(&k).why, "no_torso");
  k[kRightHip].score = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(FromKeypoints(&k).why, "no_torso");
}

TEST(EstimateTest, RefusesWhatHasNoTorso) {
  EXPECT_EQ(FromKeypoints(nullptr).why, "no_torso");
  Keypoints tiny{};
  for (auto& p : tiny) p = {100, 100, 0.9f};
  tiny[kLeftShoulder].x = 103;  // S + T = 3 + 0 < 6 pixels
  EXPECT_EQ(FromKeypoints(&tiny).why, "no_torso");
  Keypoints inf = Project({});
  inf[kLeftHip].x = std::numeric_limits<float>::infinity();
  EXPECT_EQ(FromKeypoints(&inf).why, "no_torso");
  Keypoints nan = Project({});
  nan[kLeftShoulder].y = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(FromKeypoints(&nan).why, "no_torso");
}

TEST(EstimateTest, WithoutLegsHalvesTheConfidenceOnly) {
  Keypoints k = Project({.elevation = 20});
  const Estimate full = FromKeypoints(&k);
  ASSERT_TRUE(full.upright);
  for (auto j : {kLeftAnkle, kRightAnkle}) k[j].score = 0.39f;
  const Estimate e = FromKeypoints(&k);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.why, "no_legs");
  EXPECT_FALSE(e.legs);
  EXPECT_FALSE(e.upright);
  EXPECT_EQ(e.conf, full.conf / 2);
}

TEST(EstimateTest, PostureChecksDependOnTheElevation) {
  struct Case {
    Figure fig;
    std::string why;
  } cases[] = {
      // Bent knees are a fault at 50 degrees; from 55 up the knee is not checked.
      // (Turned sideways, so the bend shows in the picture.)
      {{.yaw = 60, .elevation = 50, .knee_bend = 20}, "bent_knees"},
      {{.yaw = 60, .elevation = 60, .knee_bend = 20}, ""},
      {{.elevation = 10, .hip_flex = 90, .knee_bend = 90}, "folded_legs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "elevation " << c.fig.elevation << " knee " << c.fig.knee_bend);
    const Estimate e = Of(c.fig);
    ASSERT_TRUE(e.valid);
    EXPECT_EQ(e.why, c.why) << e.deg;
    EXPECT_EQ(e.upright, c.why.empty());
  }
}

TEST(EstimateTest, NotUprightCutsTheConfidence) {
  const Estimate straight = Of({.yaw = 60, .elevation = 50});
  const Estimate bent = Of({.yaw = 60, .elevation = 50, .knee_bend = 20});
  ASSERT_EQ(bent.why, "bent_knees");
  // Same torso, same reading: only the posture factor differs.
  EXPECT_NEAR(bent.conf, straight.conf * 0.3f, 1e-3);
}

TEST(EstimateTest, FromNormScalesByTheBox) {
  const Keypoints px = Project({.elevation = 45, .cx = 100, .cy = 300});
  const float x0 = 0, y0 = 0, w = 400, h = 800;
  std::vector<Keypoint> norm;
  for (const auto& p : px) norm.push_back({(p.x - x0) / w, (p.y - y0) / h, p.score});
  const Estimate n = FromNorm(norm, w, h), direct = FromKeypoints(&px);
  EXPECT_NEAR(n.deg, direct.deg, 1e-3);
  EXPECT_EQ(n.why, direct.why);
  norm.pop_back();
  EXPECT_EQ(FromNorm(norm, w, h).why, "no_torso");
  norm.push_back(norm.back());
  EXPECT_EQ(FromNorm(norm, 0, h).why, "no_torso");
  EXPECT_EQ(FromNorm(norm, w, std::numeric_limits<float>::quiet_NaN()).why, "no_torso");
}

TEST(EstimateTest, MaxLegTorsoTable) {
  EXPECT_EQ(MaxLegTorso(24.9), 2);
  EXPECT_EQ(MaxLegTorso(25), 1.75);
  EXPECT_EQ(MaxLegTorso(45), 1.75);
  EXPECT_DOUBLE_EQ(MaxLegTorso(71), 1.75 + 26.0 * 26.0 / 650);
}

TEST(EstimateTest, ShoulderTorsoIsCappedAndZeroWithoutTorso) {
  Keypoints k = Project({.elevation = 90});
  const Estimate e = FromKeypoints(&k);
  ASSERT_TRUE(e.valid);
  EXPECT_LE(e.shoulder_torso, 20);
  Keypoints flat{};
  for (auto& p : flat) p = {100, 100, 0.9f};
  flat[kLeftShoulder].x = 120, flat[kLeftHip].x = 120;  // shoulder and hip centres coincide
  const Estimate f = FromKeypoints(&flat);
  ASSERT_TRUE(f.valid);
  EXPECT_EQ(f.shoulder_torso, 0);
}

// FNV-1a over the bits of every field of each reading.
struct Digest {
  uint64_t h = 14695981039346656037ull;
  void Add(uint64_t v) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
  }
  void Add(const Estimate& e) {
    Add(e.valid | e.legs << 1 | e.upright << 2);
    for (float f : {e.deg, e.sd, e.conf, e.shoulder_torso}) Add(std::bit_cast<uint32_t>(f));
    for (char c : e.why) Add(uint8_t(c));
  }
};

// Readings of figures at every elevation and yaw, and of keypoints thrown at
// random, keep the bits they had when the estimate was written: its
// arithmetic may be rearranged only where that changes no result.
TEST(EstimateTest, ReadingsKeepTheirBits) {
  Digest figures;
  for (double elevation = 0; elevation <= 90; elevation += 3) {
    for (double yaw = 0; yaw <= 90; yaw += 7.5) {
      for (double knee : {0.0, 25.0}) figures.Add(Of({.yaw = yaw, .elevation = elevation, .knee_bend = knee}));
    }
  }
  EXPECT_EQ(figures.h, 7928784825865411083u);
  // Raw bits to numbers by hand, so every library draws the same.
  std::mt19937_64 rng(20);
  auto unit = [&] { return double(rng() >> 11) * 0x1p-53; };
  Digest random;
  for (int i = 0; i < 2000; ++i) {
    std::array<Point2, kKeypointCount> p;
    std::array<float, kKeypointCount> sc;
    for (size_t k = 0; k < kKeypointCount; ++k) {
      p[k] = {300 + 200 * unit(), 100 + 400 * unit()};
      sc[k] = float(0.2 + 0.8 * unit());
    }
    random.Add(EstimateOf(p, sc));
  }
  EXPECT_EQ(random.h, 13245205989224311944u);
}

}  // namespace
}  // namespace tavrel::view
