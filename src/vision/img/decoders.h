// The per-format halves of still.h (inside the package only).
#pragma once

#include <optional>

#include "vision/img/still.h"

namespace tavrel::img {

// Whether a w x h picture is within a pixel limit.
inline bool WithinLimit(int64_t w, int64_t h, int64_t max_pixels) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= max_pixels;
}

std::optional<StillHeader> ReadJpegHeader(ByteView bytes);
std::optional<RGB> DecodeJpeg(ByteView bytes, int64_t max_pixels);
std::optional<RGB> DecodeJpegNear(ByteView bytes, int64_t max_pixels, int64_t min_long_side);

std::optional<StillHeader> ReadPngHeader(ByteView bytes);
std::optional<RGB> DecodePng(ByteView bytes, int64_t max_pixels);

}  // namespace tavrel::img
