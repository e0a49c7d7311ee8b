#include "vision/pose/orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "vision/pose/skeleton_testing.h"

namespace tavrel::vision::pose {
namespace {

using testing::Figure;
using testing::Project;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
double Deg(double rad) { return rad * 180 / std::numbers::pi; }

// The eight-way word of a true yaw, by the facing sectors: 45° each, front
// and back centred on 0 and 180, positive yaw towards the person's left.
std::string TrueFacing(double yaw) {
  static const char* words[] = {"front", "front_left", "left",  "back_left",
                                "back",  "back_right", "right", "front_right"};
  const double turned = std::fmod(yaw + 360 + 22.5, 360);
  return words[int(turned / 45)];
}

TEST(BodyOrientation, ReadsTheYawOfATurningFigure) {
  // A standing figure turned through a full circle, seen level and from
  // 20° above. The shoulder span shrinks with cos(yaw) and the torso with
  // cos(elevation), so the reading is arccos(cos(yaw) / cos(elevation)),
  // clamped; its sector is the true one (yaws are kept 8° or more from a
  // sector edge).
  for (double elevation : {0.0, 20.0}) {
    for (double yaw :
         {0.0, 15.0, 35.0, 45.0, 60.0, 90.0, 120.0, 135.0, 145.0, 180.0, -15.0, -35.0, -45.0, -90.0, -120.0, -145.0}) {
      const Keypoints kps = Project({.yaw = yaw, .elevation = elevation});
      const Orientation o = BodyOrientation(&kps);
      SCOPED_TRACE(::testing::Message() << "yaw " << yaw << " elevation " << elevation);
      ASSERT_TRUE(o.valid);
      const double c =
          std::clamp(std::cos(yaw * std::numbers::pi / 180) / std::cos(elevation * std::numbers::pi / 180), -1.0, 1.0);
      const double reading = Deg(std::acos(c));
      EXPECT_NEAR(std::fabs(o.yaw), reading, 0.5);
      if (reading > 1 && reading < 179) {
        EXPECT_EQ(o.side, yaw > 0 ? 1 : -1);
      }
      EXPECT_EQ(o.facing, TrueFacing(yaw));
      EXPECT_TRUE(o.both_shoulders);
    }
  }
}

TEST(BodyOrientation, FaceVisibilityFollowsTheTurn) {
  const Keypoints front = Project({.yaw = 0});
  const Orientation f = BodyOrientation(&front);
  EXPECT_TRUE(f.face_seen);
  EXPECT_FALSE(f.face_hidden);
  EXPECT_EQ(f.side, 0);
  EXPECT_EQ(f.yaw, 0);
  EXPECT_FLOAT_EQ(f.shoulder_ratio, 0.75f);  // 0.36 m over 0.48 m

  // From behind: nose and eyes under 0.3, both shoulders seen, so c = -|c|
  // and the yaw is at least 90°.
  const Keypoints back = Project({.yaw = 170});
  ASSERT_LT(std::max({back[kNose].score, back[kLeftEye].score, back[kRightEye].score}), 0.3f);
  const Orientation b = BodyOrientation(&back);
  EXPECT_TRUE(b.face_hidden);
  EXPECT_FALSE(b.face_seen);
  EXPECT_GE(std::fabs(b.yaw), 90);
  EXPECT_EQ(b.facing, "back");
}

TEST(BodyOrientation, FaceHints) {
  // Hint 2 hides a face the keypoints show: c turns negative, so a figure
  // facing the camera reads as turned away and never "front".
  for (double yaw : {0.0, 10.0, 30.0, -30.0}) {
    const Keypoints kps = Project({.yaw = yaw});
    const Orientation o = BodyOrientationFace(&kps, FaceHint::kMissed, {});
    SCOPED_TRACE(yaw);
    EXPECT_TRUE(o.face_hidden);
    EXPECT_FALSE(o.face_seen);
    EXPECT_GE(std::fabs(o.yaw), 90);
    EXPECT_NE(o.facing, "front");
  }
  // Hint 1 shows a face the keypoints miss: c = |c|, a back view reads front.
  const Keypoints back = Project({.yaw = 180});
  const Orientation o = BodyOrientationFace(&back, FaceHint::kFound, {});
  EXPECT_TRUE(o.face_seen);
  EXPECT_FALSE(o.face_hidden);
  EXPECT_LE(std::fabs(o.yaw), 22.5);
  EXPECT_EQ(o.facing, "front");
}

TEST(BodyOrientation, TorsoAndThighs) {
  struct Case {
    const char* name;
    Figure fig;
    float torso_thigh;  // the figure's own geometry, from the projector's dimensions
    float elevation;
  } cases[] = {
      // Standing: torso over thigh is the default 1.15, so no foreshortening,
      // whatever the camera's elevation (both shrink alike).
      {"standing level", {}, 1.15f, 0},
      {"standing from 40° above", {.elevation = 40}, 1.15f, 0},
      // Thighs swung 40° towards a level camera look cos 40° as long; a torso
      // relatively longer than the reference reads as not foreshortened.
      {"walking", {.stride = 40}, float(1.15 / std::cos(40 * std::numbers::pi / 180)), 0},
      {"knees bent", {.hip_flex = 30, .knee_bend = 60}, float(1.15 / std::cos(30 * std::numbers::pi / 180)), 0},
      // Seen from the side, sitting thighs keep their full length.
      {"sitting, side view", {.yaw = 90, .hip_flex = 90, .knee_bend = 90}, 1.15f, 0},
  };
  for (const Case& c : cases) {
    const Keypoints kps = Project(c.fig);
    const Orientation o = BodyOrientation(&kps);
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(o.valid);
    EXPECT_NEAR(o.torso_thigh, c.torso_thigh, 1e-4);
    EXPECT_NEAR(o.elevation, c.elevation, 0.2);
  }
  // Sitting thighs pointing at a level camera have no length in the picture.
  const Keypoints folded = Project({.hip_flex = 90, .knee_bend = 90});
  const Orientation o = BodyOrientation(&folded);
  EXPECT_TRUE(o.valid);
  EXPECT_EQ(o.torso_thigh, 0);
  EXPECT_EQ(o.elevation, -1);
}

TEST(BodyOrientation, ReferenceRatios) {
  for (const Figure& fig : {Figure{.yaw = 40}, Figure{.yaw = -100, .elevation = 30}, Figure{.stride = 30}}) {
    const Keypoints kps = Project(fig);
    EXPECT_EQ(BodyOrientationFace(&kps, FaceHint::kUnknown, {0, 0}),
              BodyOrientationFace(&kps, FaceHint::kUnknown, {0.75f, 1.15f}));
    EXPECT_EQ(BodyOrientationFace(&kps, FaceHint::kUnknown, {-1, -3}), BodyOrientation(&kps));
  }
  // A person whose torso is twice the thigh reads 1.15 as foreshortened:
  // arccos(1.15 / 2).
  const Keypoints kps = Project({});
  EXPECT_NEAR(BodyOrientationFace(&kps, FaceHint::kUnknown, {0, 2}).elevation, Deg(std::acos(1.15 / 2)), 1e-3);
  // A broad person (shoulders 0.9 of the torso) turned by 30°: c = 0.75 cos 30°
  // / 0.9, and the yaw is its arccos.
  const Keypoints turned = Project({.yaw = 30});
  EXPECT_NEAR(BodyOrientationFace(&turned, FaceHint::kUnknown, {0.9f, 0}).yaw,
              Deg(std::acos(0.75 * std::cos(30 * std::numbers::pi / 180) / 0.9)), 1e-3);
}

TEST(BodyOrientation, PartialKeypoints) {
  Keypoints kps = Project({.yaw = 20});
  // Only the left shoulder and the right hip: still a torso.
  for (size_t k : {kRightShoulder, kLeftHip}) kps[k].score = 0.1f;
  Orientation o = BodyOrientation(&kps);
  EXPECT_TRUE(o.valid);
  EXPECT_FALSE(o.both_shoulders);
  EXPECT_NEAR(o.torso_thigh,
              std::hypot(kps[kLeftShoulder].x - kps[kRightHip].x, kps[kLeftShoulder].y - kps[kRightHip].y) /
                  std::hypot(kps[kRightHip].x - kps[kRightKnee].x, kps[kRightHip].y - kps[kRightKnee].y),
              1e-4);

  // No knee: a valid torso without thigh figures.
  kps = Project({});
  kps[kLeftKnee].score = kps[kRightKnee].score = 0.39f;
  o = BodyOrientation(&kps);
  EXPECT_TRUE(o.valid);
  EXPECT_EQ(o.torso_thigh, 0);
  EXPECT_EQ(o.elevation, -1);

  // No hips, or shoulder and hip at one spot: invalid.
  kps = Project({});
  kps[kLeftHip].score = kps[kRightHip].score = 0;
  EXPECT_EQ(BodyOrientation(&kps), Orientation{});
  kps = Project({});
  kps[kRightShoulder].score = kps[kLeftHip].score = 0;
  kps[kRightHip].x = kps[kLeftShoulder].x, kps[kRightHip].y = kps[kLeftShoulder].y;
  EXPECT_EQ(BodyOrientation(&kps), Orientation{});
  EXPECT_EQ(BodyOrientation(nullptr), Orientation{});
  EXPECT_EQ(Orientation{}.elevation, -1);
}

TEST(BodyOrientation, NaNNeverCountsAsSeen) {
  Keypoints kps = Project({.yaw = 45});
  const Orientation want = BodyOrientation(&kps);
  // A NaN score on an elbow changes nothing; on every point, nothing is seen.
  kps[kLeftElbow].score = kNaN;
  EXPECT_EQ(BodyOrientation(&kps), want);
  for (auto& k : kps) k.score = kNaN;
  EXPECT_EQ(BodyOrientation(&kps), Orientation{});

  // A confident shoulder without a position is not seen; NaN never reaches
  // the result.
  kps = Project({.yaw = 45});
  kps[kLeftShoulder].x = kNaN;
  const Orientation o = BodyOrientation(&kps);
  EXPECT_TRUE(o.valid);
  EXPECT_FALSE(o.both_shoulders);
  for (float v : {o.yaw, o.shoulder_ratio, o.torso_thigh, o.elevation}) EXPECT_FALSE(std::isnan(v));
  // Positions at the ends of the float range stay finite arithmetic.
  kps = Project({.yaw = 45});
  kps[kLeftShoulder].x = kps[kLeftHip].y = 3e38f;
  kps[kRightShoulder].x = kps[kRightShoulder].y = -3e38f;
  const Orientation far = BodyOrientation(&kps);
  EXPECT_TRUE(far.valid);
  for (float v : {far.yaw, far.shoulder_ratio, far.torso_thigh, far.elevation}) EXPECT_TRUE(std::isfinite(v));
  // Nose and eyes NaN: the face counts as hidden, never as seen.
  kps = Project({});
  kps[kNose].score = kps[kLeftEye].score = kps[kRightEye].score = kNaN;
  EXPECT_TRUE(BodyOrientation(&kps).face_hidden);
}

}  // namespace
}  // namespace tavrel::vision::pose
