// Errors of reading person frames from event clips.
#pragma once

#include "base/error.h"

namespace tavrel::worker {

inline constexpr Sentinel kErrNoFFmpeg{"worker: ffmpeg is not installed"};
// The caller's stop was requested, or its deadline passed, while frames
// were read.
inline constexpr Sentinel kErrFramesStopped{"worker: frame reading stopped"};
inline constexpr Sentinel kErrFramesTimedOut{"worker: frame reading ran out of time"};
// A picture size outside 16..4096 or odd, or a rate, start or duration that
// is not a finite number, or a file path that is not absolute.
inline constexpr Sentinel kErrBadFrameRequest{"worker: bad frame request"};

}  // namespace tavrel::worker
