// The walking descriptor of a sequence of poses: stride rate, ankle, wrist
// and knee swing. Pure; any thread.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "vision/xcam/keypoints.h"

namespace tavrel::xcam {

inline constexpr size_t kGaitSize = 4;

// One frame of a walking sequence.
struct PoseFrame {
  std::chrono::nanoseconds t{0};  // offset within the sequence; only differences matter
  std::vector<KP> kp;             // 17 box-relative keypoints
  float box_w = 0;                // the person box in pixels
  float box_h = 0;
};

// Uses frames with 17 points, a finite positive box, both ankles, the left
// shoulder and the left hip at score >= 0.4 and a torso (left hip to left
// shoulder) of 4 pixels or more. Empty unless at least 6 such frames span
// 1.2 s or more and the ankle spread (signed, over the torso) ranges at
// least 0.15. Otherwise: stride rate (mean crossings of the ankle spread
// per second, at most 4), ankle range and wrist range (at most 3 each) and
// the left knee's flexion range in radians.
std::vector<float> Gait(std::span<const PoseFrame> frames);

}  // namespace tavrel::xcam
