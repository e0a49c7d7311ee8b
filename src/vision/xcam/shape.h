// Body-shape proportions from box-relative keypoints: six values, -1 where
// unknown: 0 head (nose to shoulder centre), 1 thigh, 2 shin, 3 upper arm
// (each over torso length, capped at 3), 4 shoulder over hip width (front
// or back views only), 5 always -1 here (Proportions fills it from the
// scene elevation). Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vision/xcam/keypoints.h"

namespace tavrel::xcam {

inline constexpr size_t kShapeSize = 6;
// Strict mode: the box must be this high and a point is seen at 0.5.
inline constexpr float kStrictMinHeight = 160;

// Empty when the list does not hold 17 points, a box side is not positive
// (or not finite), shoulders or hips are unseen, the torso is under 4
// pixels, or (strict) the box is low or the torso leans over 20 degrees or
// is upside down. Non-lenient points: seen at score 0.5 (strict) or 0.4.
std::vector<float> ShapeOf(std::span<const KP> kps, const std::string& facing, bool strict, float box_w, float box_h);
// ShapeOf in strict mode: what the describer and the look service use.
inline std::vector<float> Shape(std::span<const KP> kps, const std::string& facing, float box_w, float box_h) {
  return ShapeOf(kps, facing, true, box_w, box_h);
}

}  // namespace tavrel::xcam
