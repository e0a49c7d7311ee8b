// 17 body keypoints of one person in the COCO order (the layout skeleton
// records call "coco17"). "Left" and "right" are the person's own sides.
// Values, no state: safe from any thread.
#pragma once

#include <array>
#include <cstddef>

#include "base/coco.h"

namespace tavrel::vision::pose {

struct Keypoint {
  float x = 0;  // picture pixels
  float y = 0;
  float score = 0;  // the smaller of the point's two peak values

  bool operator==(const Keypoint&) const = default;
};

inline constexpr size_t kKeypointCount = base::kCocoKeypointCount;
using Keypoints = std::array<Keypoint, kKeypointCount>;

// Indices into Keypoints.
using KeypointIndex = base::CocoKeypoint;
using enum base::CocoKeypoint;

}  // namespace tavrel::vision::pose
