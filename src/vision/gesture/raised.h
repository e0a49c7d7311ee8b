// Whether a person holds a hand up above the head, from 17 body keypoints
// in the COCO order (0 nose, 1-4 eyes and ears, 5/6 shoulders, 7/8 elbows,
// 9/10 wrists, 11-16 hips, knees, ankles). Pure function.
#pragma once

#include <array>
#include <span>

#include "base/coco.h"

namespace tavrel::vision::gesture {

struct Keypoint {
  float x = 0, y = 0;  // picture coordinates, y down; any unit
  float conf = 0;      // 0..1
};

inline constexpr size_t kKeypoints = base::kCocoKeypointCount;

// True when a confident wrist, with its elbow and shoulder confident too,
// is higher than the top of the head by more than a quarter of the
// shoulder width; the left arm is tried first. Fewer than 17 keypoints
// count as missing (false). A keypoint with a coordinate that is not finite
// counts as not confident.
bool Raised(std::span<const Keypoint> kp);

}  // namespace tavrel::vision::gesture
