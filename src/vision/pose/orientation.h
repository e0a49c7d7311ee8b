// Body orientation from 17 keypoints: which way the person faces the camera
// (yaw and an eight-way word), whether the face shows, and two body ratios.
// Pure functions, safe from any thread.
#pragma once

#include <string>

#include "vision/pose/keypoints.h"

namespace tavrel::vision::pose {

// A person's own ratios when facing the camera squarely; 0 or less means
// the default.
struct OrientationRef {
  float shoulder_ratio = 0;  // shoulder span over torso length; default 0.75
  float torso_thigh = 0;     // torso length over thigh length; default 1.15
};

// What the caller knows of the person's face.
enum class FaceHint : int {
  kUnknown = 0,
  kFound = 1,   // a face detector found this person's face: it counts as seen
  kMissed = 2,  // no face found on a person large enough for one: it counts as hidden
};

struct Orientation {
  bool valid = false;  // shoulders and hips found and the torso has a length
  float yaw = 0;       // degrees: 0 facing the camera, ±180 away, sign of side
  std::string facing;  // "front", "front_left", ... "front_right", or ""
  int side = 0;        // -1, 0 or +1: which way the body is turned; 0 undecided
  bool face_seen = false;
  bool face_hidden = false;
  bool both_shoulders = false;
  float shoulder_ratio = 0;  // (left shoulder x - right shoulder x) / torso length
  float torso_thigh = 0;     // torso length / mean thigh length; 0 without a thigh
  float elevation = -1;      // torso foreshortening in degrees; -1 without a thigh

  bool operator==(const Orientation&) const = default;
};

// A point counts as seen at this score; NaN scores and non-finite positions
// never count.
inline constexpr float kSeenScore = 0.4f;

// No keypoints (nullptr) gives the invalid result: every field zero or
// empty, elevation -1.
Orientation BodyOrientationFace(const Keypoints* kps, FaceHint hint, OrientationRef ref);
inline Orientation BodyOrientation(const Keypoints* kps) { return BodyOrientationFace(kps, FaceHint::kUnknown, {}); }

}  // namespace tavrel::vision::pose
