// Finding the ffmpeg program: the one search that the decoder, the stream
// probe, recording, the mosaic and the desktop host all use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::decode {

inline constexpr Sentinel kErrFFmpegNotFound{"decode: ffmpeg not found (install it or set TAVREL_FFMPEG)"};

// The absolute path of ffmpeg, trying in order: `configured`, the value of
// TAVREL_FFMPEG, "ffmpeg" in this program's own directory (from
// /proc/self/exe), and "ffmpeg" on the search path (absolute entries only).
// Empty candidates are skipped; an executable wins, else a path to an
// existing file. A path with a folder part ("ff/ffmpeg", "./ffmpeg") is
// resolved against the current directory and returned absolute; a bare name
// is looked up in the absolute entries of PATH only, never in the current
// directory. A file that
// another user could have planted is never taken: it must be owned by root
// or by the running user and be writable by neither group nor others.
// Throws kErrFFmpegNotFound.
std::string FindFFmpeg(std::string_view configured);

// The same search over the caller's own candidates, in their order (the
// desktop host looks beside the console program, not beside itself);
// nothing when none is taken.
std::optional<std::string> FindFFmpegAmong(const std::vector<std::string>& candidates);

}  // namespace tavrel::decode
