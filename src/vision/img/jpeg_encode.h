// JPEG encoding of pictures (libturbojpeg), 4:2:0 baseline. Pure functions,
// safe from any thread.
#pragma once

#include <optional>

#include "base/encoding.h"
#include "vision/img/rgb.h"
#include "vision/img/ycbcr.h"

namespace tavrel::img {

// quality 1..100. nullopt for an empty picture or when the encoder fails.
std::optional<base::Bytes> EncodeJpeg(const RGB& picture, int quality);
// The planes as they are (no colour conversion); nullopt when they are not
// consistent with their size, the picture is empty or the encoder fails.
std::optional<base::Bytes> EncodeJpeg(const YCbCrImage& picture, int quality);

}  // namespace tavrel::img
