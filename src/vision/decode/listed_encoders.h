// Reading ffmpeg's "-encoders" listing: the one rule that clip conversion
// and the mosaic encoder both choose their H.264 encoder by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::decode {

// The video encoders a listing names, in its order: lines with at least two
// fields whose first is six characters starting with "V" (ffmpeg's
// capability column of a video encoder) name their second field.
std::vector<std::string> ListedVideoEncoders(std::string_view listing);

}  // namespace tavrel::decode
