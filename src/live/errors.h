// Errors of the stream layer, compared by identity (e.Is(kX) or
// IsSentinel(e, kX)).
#pragma once

#include <string>

#include "base/error.h"

namespace tavrel::live {

inline constexpr Sentinel kErrStreamReplaced{"tavrel: camera stream replaced, ask for it again"};
inline constexpr Sentinel kErrNoVideo{"tavrel: camera connection open but no video"};
inline constexpr Sentinel kErrCodecsNotMatched{"tavrel: codecs not matched"};
inline constexpr Sentinel kErrStreamNotRunning{"tavrel: stream not running"};
// A wait or dial of a stream that was closed while it went on.
inline constexpr Sentinel kErrStreamClosed{"tavrel: camera stream closed"};
inline constexpr Sentinel kErrNoConnection{"tavrel: dial returned no connection"};
// A provider has no account session (viewers see xiaomi_not_signed_in).
inline constexpr Sentinel kErrNotLoggedIn{"tavrel: not logged in"};
// An event for the state hub that is no JSON object of at most 16 KiB.
inline constexpr Sentinel kErrEventNotObject{"tavrel: event must be a JSON object of at most 16 KiB"};

// The error "<sentinel text>: <detail>" that still tests as the sentinel.
Error ErrorWithDetail(const Sentinel& sentinel, const std::string& detail);

}  // namespace tavrel::live
