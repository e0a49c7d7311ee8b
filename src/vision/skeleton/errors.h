// The skeleton record's fixed failures; callers test them with Error::Is.
#pragma once

#include "base/error.h"

namespace tavrel::skeleton {

inline constexpr Sentinel kErrNotJpeg{"skeleton: not a JPEG"};
inline constexpr Sentinel kErrTooLarge{"skeleton: record too large"};
inline constexpr Sentinel kErrNoRecord{"skeleton: no record"};
inline constexpr Sentinel kErrUnknownFormat{"skeleton: unknown record format"};

}  // namespace tavrel::skeleton
