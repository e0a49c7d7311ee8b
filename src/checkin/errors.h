// Errors of the check-in package, compared by identity (IsSentinel).
#pragma once

#include "base/error.h"

namespace tavrel::checkin {

inline constexpr Sentinel kErrKeySize{"checkin: gallery key must be 32 bytes"};
// A value that was never sealed (no "v1." in front).
inline constexpr Sentinel kErrNotSealed{"checkin: not sealed"};
// A sealed value that does not open: bad base64, too short, another key,
// field or record.
inline constexpr Sentinel kErrDamaged{"checkin: damaged"};

}  // namespace tavrel::checkin
