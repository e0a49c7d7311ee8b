// Reads keypoints from the pose model's SimCC outputs: per keypoint, one
// classification over 384 x bins and one over 512 y bins (two bins per
// model-input pixel). Pure function, safe from any thread.
#pragma once

#include <span>

#include "vision/img/rect.h"
#include "vision/pose/keypoints.h"

namespace tavrel::vision::pose {

inline constexpr size_t kBinsX = 384;
inline constexpr size_t kBinsY = 512;

// Keypoint k sits at the first largest of its x values and of its y values,
// mapped through Transform(box) to picture pixels; its score is the smaller
// of the two maxima. NaN values never win; a keypoint with no number at all
// scores 0 at bin 0. Throws "pose: SimCC outputs of <x> and <y> values"
// unless x holds 17 x 384 values and y 17 x 512 (nothing is read then), and
// kBadBox.
Keypoints Decode(std::span<const float> x, std::span<const float> y, const img::Rect& box);

}  // namespace tavrel::vision::pose
