// Test helper: a 3-D COCO-17 stick figure, posed and turned, seen through
// an orthographic camera looking down at an elevation, projected to picture
// keypoints with scores that fall as a point turns away from the camera.
// An independent model of what a pose estimator sees, for orientation and
// look tables. Included by tests only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "vision/pose/keypoints.h"

namespace tavrel::vision::pose::testing {

struct Figure {
  double yaw = 0;             // degrees; + turns the face towards picture right (the person's own left)
  double elevation = 0;       // the camera's downward angle: 0 level, 90 straight down
  double hip_flex = 0;        // both thighs swung forward (degrees); 90 with knee_bend 90 sits
  double knee_bend = 0;       // shins swung back from the thighs (degrees)
  double stride = 0;          // walking: the left leg swung forward by this, the right one back
  double scale = 400;         // picture pixels per metre
  double cx = 640, cy = 360;  // picture position of the hip centre
};

namespace skeleton {

constexpr double kRad = std::numbers::pi / 180;
// Body frame in metres: lateral (towards the person's left), up, forward.
struct V3 {
  double l, u, f;
};
constexpr double kShoulderY = 1.40, kHipY = 0.92, kShoulderHalf = 0.18, kHipHalf = 0.10;
// Torso 0.48: shoulder span 0.36 is the default 0.75 of it; the thigh is
// the default torso / 1.15; the shin as long as the thigh.
constexpr double kTorso = kShoulderY - kHipY, kThigh = kTorso / 1.15, kShin = kThigh;

// A leg's knee and ankle for a thigh swung forward by `flex` degrees.
inline void Leg(double side, double flex, double bend, V3& knee, V3& ankle) {
  const double t = flex * kRad, s = (flex - bend) * kRad;
  knee = {side * kHipHalf, kHipY - kThigh * std::cos(t), kThigh * std::sin(t)};
  ankle = {knee.l, knee.u - kShin * std::cos(s), knee.f + kShin * std::sin(s)};
}

}  // namespace skeleton

// The figure's 17 keypoints in picture pixels (y down). Scores follow how
// squarely a point's outward direction faces the camera (f, -1 to 1): face
// points 0.55 + 0.45 f (0.1 at the back of the head), the sideways-facing
// joints of arms, torso and legs 0.75 + 0.25 f (always seen, the far side
// less).
inline Keypoints Project(const Figure& fig) {
  using skeleton::V3;
  using namespace skeleton;
  std::array<V3, kKeypointCount> p{};
  std::array<V3, kKeypointCount> normal{};
  p[kNose] = {0, 1.60, 0.10}, normal[kNose] = {0, 0, 1};
  for (double side : {1.0, -1.0}) {
    const bool left = side > 0;
    p[left ? kLeftEye : kRightEye] = {side * 0.035, 1.64, 0.08};
    normal[left ? kLeftEye : kRightEye] = {side * 0.3, 0, 1};
    p[left ? kLeftEar : kRightEar] = {side * 0.075, 1.62, 0};
    normal[left ? kLeftEar : kRightEar] = {side, 0, 0};
    const double arm = left ? fig.stride : -fig.stride;  // arms swing against the legs
    p[left ? kLeftShoulder : kRightShoulder] = {side * kShoulderHalf, kShoulderY, 0};
    p[left ? kLeftElbow : kRightElbow] = {side * 0.20, kShoulderY - 0.28 * std::cos(arm * kRad),
                                          -0.28 * std::sin(arm * kRad)};
    p[left ? kLeftWrist : kRightWrist] = {side * 0.21, kShoulderY - 0.54 * std::cos(arm * kRad),
                                          -0.54 * std::sin(arm * kRad)};
    p[left ? kLeftHip : kRightHip] = {side * kHipHalf, kHipY, 0};
    Leg(side, fig.hip_flex + (left ? fig.stride : -fig.stride), fig.knee_bend, p[left ? kLeftKnee : kRightKnee],
        p[left ? kLeftAnkle : kRightAnkle]);
    for (size_t k : {kLeftShoulder, kLeftElbow, kLeftWrist, kLeftHip, kLeftKnee, kLeftAnkle}) {
      normal[left ? k : k + 1] = {side, 0, 0};
    }
  }
  // Body frame to world (x right, y up, z towards a level camera): turn by yaw.
  const double cy = std::cos(fig.yaw * kRad), sy = std::sin(fig.yaw * kRad);
  auto world = [&](const V3& v, double& x, double& y, double& z) {
    x = v.l * cy + v.f * sy;
    y = v.u;
    z = -v.l * sy + v.f * cy;
  };
  // The camera looks along -z tilted down by the elevation.
  const double ce = std::cos(fig.elevation * kRad), se = std::sin(fig.elevation * kRad);
  Keypoints kps{};
  for (size_t k = 0; k < kKeypointCount; ++k) {
    double x, y, z, nx, ny, nz;
    world(p[k], x, y, z);
    world(normal[k], nx, ny, nz);
    const double up = (y - kHipY) * ce - z * se;  // along the camera's up direction, from the hip centre's height
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    const double facing = (ny * se + nz * ce) / len;  // towards the camera
    kps[k].x = float(fig.cx + fig.scale * x);
    kps[k].y = float(fig.cy - fig.scale * up);
    const bool face = k <= kRightEar;
    kps[k].score = float(face ? std::max(0.1, 0.55 + 0.45 * facing) : 0.75 + 0.25 * facing);
  }
  return kps;
}

}  // namespace tavrel::vision::pose::testing
