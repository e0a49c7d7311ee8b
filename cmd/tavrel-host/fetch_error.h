// Reading the console program's words: the error of a failed component
// download and the version line of ffmpeg.
#pragma once

#include <string>
#include <string_view>

#include "api_error.h"

namespace tavrel::host {

// The page's error for a download's end-record error: "bad_hash",
// "no_space", "offline" or "fetch_failed", with "asset: detail" when the
// text names an asset, else the whole text.
ApiError FetchError(std::string_view text);

// The version in the output of `ffmpeg -hide_banner -version`: its third
// word cut at the first "-", one leading "n" dropped; empty when the output
// does not begin with "ffmpeg version".
std::string FFmpegVersion(std::string_view output);

}  // namespace tavrel::host
