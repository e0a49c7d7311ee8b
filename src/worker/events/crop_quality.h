// The grade of a face crop: whether it is good enough to become a gallery
// sample, and a score to rank crops by. Pure; any thread.
#pragma once

#include <span>
#include <string>

namespace tavrel::worker {

// Crops wider or higher than this are refused from their header, before
// anything is decoded (the engine writes crops far smaller).
inline constexpr int kMaxCropSide = 4096;

struct CropGrade {
  // Empty when usable; else "unreadable", "too_small", "too_dark",
  // "overexposed" or "too_blurry".
  std::string reason{};
  double quality = 0;  // 0 to 1, two decimals
};

// Grades the inner window of the picture (x from 20/112 to 92/112 of the
// width, y from 20/112 to 100/112 of the height) by its mean luma, the share
// of bright pixels (luma 250 or more) and the variance of its Laplacian.
// Bytes that are neither JPEG nor PNG, that do not decode or that announce a
// side over kMaxCropSide are "unreadable" with quality 0; a window under 3
// pixels a side "too_small" with quality 0.
CropGrade CropQuality(std::span<const uint8_t> bytes);

}  // namespace tavrel::worker
