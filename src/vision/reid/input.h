// The embedder's crop: a person box widened to the model's 1:2 aspect,
// enlarged by 5 %, and warped into a 112 x 224 input in one affine step.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "vision/img/affine.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::reid {

inline constexpr int kInputWidth = 112;
inline constexpr int kInputHeight = 224;
inline constexpr size_t kInputValues = size_t{3} * kInputWidth * kInputHeight;  // 75,264

// The map from model-input pixel (u, v) to the picture. Throws kBadBox
// unless pose::UsableBox.
img::Affine Transform(const img::Rect& box);

// The model input: the crop warped bilinearly (outside pixels black), then
// planar R, G, B, row by row, each (byte / 255 - mean) / std in 32-bit
// floats. Throws kBadBox and kEmptyPicture.
std::vector<float> Input(const img::RGB& pic, const img::Rect& box);

}  // namespace tavrel::vision::reid
