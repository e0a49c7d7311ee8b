// Errors of the recordings.
#pragma once

#include "base/error.h"

namespace tavrel::recording {

// A file that is not (or no longer) a recording this hub writes.
inline constexpr Sentinel kErrNotRecording{"recording: not a recording file"};
inline constexpr Sentinel kErrShortSps{"recording: short SPS"};
inline constexpr Sentinel kErrNoVideo{"recording: no video for that time"};
inline constexpr Sentinel kErrExportTooLong{"recording: export is limited to 10 minutes"};

}  // namespace tavrel::recording
