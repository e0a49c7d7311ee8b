// 17 body keypoints of one person in the COCO order (the layout skeleton
// records call "coco17"). "Left" and "right" are the person's own sides.
// Values, no state: safe from any thread.
#pragma once

#include <array>
#include <cstddef>

namespace tavrel::vision::pose {

struct Keypoint {
  float x = 0;  // picture pixels
  float y = 0;
  float score = 0;  // the smaller of the point's two peak values

  bool operator==(const Keypoint&) const = default;
};

inline constexpr size_t kKeypointCount = 17;
using Keypoints = std::array<Keypoint, kKeypointCount>;

// Indices into Keypoints.
enum KeypointIndex : size_t {
  kNose = 0,
  kLeftEye = 1,
  kRightEye = 2,
  kLeftEar = 3,
  kRightEar = 4,
  kLeftShoulder = 5,
  kRightShoulder = 6,
  kLeftElbow = 7,
  kRightElbow = 8,
  kLeftWrist = 9,
  kRightWrist = 10,
  kLeftHip = 11,
  kRightHip = 12,
  kLeftKnee = 13,
  kRightKnee = 14,
  kLeftAnkle = 15,
  kRightAnkle = 16,
};

}  // namespace tavrel::vision::pose
