// The re-identification package's fixed failures. Texts that carry a shape
// or a path are plain errors with the "reid:" prefix.
#pragma once

#include "base/error.h"

namespace tavrel::vision::reid {

// Narrower than 8 or lower than 16 pixels (a zero or inverted box included).
inline constexpr Sentinel kBoxTooSmall{"reid: person box too small"};
// A coordinate that is NaN, infinite or beyond pose::kMaxCoord.
inline constexpr Sentinel kBadBox{"reid: person box is not usable"};
// A picture with no pixels.
inline constexpr Sentinel kEmptyPicture{"reid: empty picture"};

}  // namespace tavrel::vision::reid
