// The look describer's fixed conditions. Callers test them with Error::Is,
// never by text.
#pragma once

#include "base/error.h"

namespace tavrel::look {

inline constexpr Sentinel kErrTooSmall{"look: person too small"};
inline constexpr Sentinel kErrNoFeature{"look: no feature"};
inline constexpr Sentinel kErrNoPoseModel{"look: no pose model"};

}  // namespace tavrel::look
