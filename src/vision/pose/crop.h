// The pose model's crop: a person box widened to the model's 3:4 aspect,
// enlarged by a quarter, and warped into a 192 x 256 input in one affine
// step. The same crop rule, with other sizes, serves the re-identification
// embedder (CropTransform). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "vision/img/affine.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::pose {

inline constexpr int kInputWidth = 192;
inline constexpr int kInputHeight = 256;
inline constexpr size_t kInputValues = size_t{3} * kInputWidth * kInputHeight;  // 147,456

// The largest box coordinate taken, in pixels either way: far beyond any
// decoded picture (4096), small enough that no crop arithmetic overflows.
inline constexpr float kMaxCoord = float(1 << 20);

// True when every coordinate is finite and within ±kMaxCoord (NaN fails).
bool InRange(const img::Rect& box);
// InRange, with a positive width and height.
bool UsableBox(const img::Rect& box);

// The map from pixel (u, v) of an out_w x out_h crop to the picture: the box
// widened about its centre to the crop's aspect, both sides scaled by
// `enlarge`, pixel centres at integer coordinates. Computed in doubles from
// the box corners. Throws kBadBox unless UsableBox (the caller's sentinel
// errors differ, so it throws pose::kBadBox; reid checks first).
img::Affine CropTransform(const img::Rect& box, int out_w, int out_h, double enlarge);

// The pose model's crop: CropTransform(box, 192, 256, 1.25). Throws kBadBox.
img::Affine Transform(const img::Rect& box);

// The model input of one item: the crop warped bilinearly (outside pixels
// black), then planar R, G, B, row by row, each (byte - mean) / std in
// 32-bit floats. out must hold kInputValues. Throws kBadBox and
// kEmptyPicture.
void InputInto(const img::RGB& pic, const img::Rect& box, std::span<float> out);
std::vector<float> Input(const img::RGB& pic, const img::Rect& box);

}  // namespace tavrel::vision::pose
