// Face alignment: a detected face warped onto the fixed 112 x 112 template
// that quality checks and embedders read. Pure, safe from any thread.
#pragma once

#include <array>

#include "vision/face/detection.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::face {

inline constexpr int64_t kCropSide = 112;

// The five template points (the standard ArcFace alignment), in Landmarks'
// order.
inline constexpr std::array<img::Point, 5> kTemplate{{
    {38.2946, 51.6963},
    {73.5318, 51.5014},
    {56.0252, 71.7366},
    {41.5493, 92.3655},
    {70.7299, 92.2041},
}};

// The 112 x 112 crop: the similarity mapping the landmarks onto the
// template, inverted and sampled (outside pixels black). Landmarks that are
// not finite give a black crop.
img::RGB Align(const img::RGB& pic, const Landmarks& points);

}  // namespace tavrel::vision::face
