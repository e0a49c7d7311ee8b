// Reading the console program's words: the error of a failed component
// download and the version line of ffmpeg.
#pragma once

#include <string>
#include <string_view>

#include "api_error.h"

namespace tavrel::host {

// The page's error for a download's end record: its error text and the
// network failure the console reported beside it ("no_route", "refused",
// "reset", "timeout" or empty). The network decides first: "offline" (no
// route at all), "server_refused", "server_reset", "server_timeout"; then
// the text: "bad_hash", "no_space", else "fetch_failed". The message is
// "asset: detail" when the text names an asset, else the whole text.
ApiError FetchError(std::string_view text, std::string_view failure = {});

// The version in the output of `ffmpeg -hide_banner -version`: its third
// word cut at the first "-", one leading "n" dropped; empty when the output
// does not begin with "ffmpeg version".
std::string FFmpegVersion(std::string_view output);

}  // namespace tavrel::host
