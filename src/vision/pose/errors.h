// The pose package's fixed failures. Texts that carry numbers (a model's
// input shape, output counts) are plain errors with the "pose:" prefix.
#pragma once

#include "base/error.h"

namespace tavrel::vision::pose {

// A person box with a coordinate that is NaN, infinite or beyond kMaxCoord,
// or with no positive width or height.
inline constexpr Sentinel kBadBox{"pose: person box is not usable"};
// A picture with no pixels.
inline constexpr Sentinel kEmptyPicture{"pose: empty picture"};
// The caller's deadline came before the model answered.
inline constexpr Sentinel kDeadline{"pose: deadline passed"};

}  // namespace tavrel::vision::pose
