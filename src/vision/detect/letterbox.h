// The detector's model input for one picture: the picture scaled to fit an
// S x S square, in its top-left corner, as three planes (blue, green, red)
// of raw byte values 0..255, the rest 114. Safe from any thread; each
// thread that letterboxes keeps one scaled picture (at most S x S x 3
// bytes) for its next call.
#pragma once

#include <cstdint>
#include <span>

#include "vision/img/rgb.h"

namespace tavrel::vision::detect {

// The value of every input element the picture does not cover.
inline constexpr float kPadding = 114;

// Fills item, which must hold exactly 3 * side * side floats, and returns
// the scale (model pixels per picture pixel). An empty picture (a zero
// side) gives an all-padding item and scale 1.
float Letterbox(const img::RGB& pic, int64_t side, std::span<float> item);

}  // namespace tavrel::vision::detect
