// Finding the ffmpeg program. This belongs to the video decoder; the probe
// needs it first, so it lives here until the decoder takes it over.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::streamprobe {

inline constexpr Sentinel kErrFFmpegNotFound{"decode: ffmpeg not found (install it or set TAVREL_FFMPEG)"};

// The absolute path of ffmpeg, trying in order: `configured`, the value of
// TAVREL_FFMPEG, "ffmpeg" in this program's own directory, and "ffmpeg" on
// the search path (absolute entries only). Empty candidates are skipped; an
// executable wins, else an absolute path to an existing file. Never looks in
// the current directory. Throws kErrFFmpegNotFound.
std::string FindFFmpeg(std::string_view configured);

}  // namespace tavrel::streamprobe
