// The failure classes every router protocol of this package reports, and the
// cancellation errors of its network waits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::portmap {

// The router speaks the protocol but will not map.
inline constexpr Sentinel kRefused{"portmap: router refused the mapping"};
// The router does not speak the protocol (or did not answer).
inline constexpr Sentinel kUnsupported{"portmap: protocol not supported by the router"};
// The caller's stop signal fired, or its deadline passed.
inline constexpr Sentinel kCanceled{"portmap: canceled"};
inline constexpr Sentinel kDeadlineExceeded{"portmap: deadline exceeded"};

}  // namespace tavrel::portmap
