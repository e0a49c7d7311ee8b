// The ffmpeg search moved to the decoder (vision/decode/find_ffmpeg.h); this
// name stays for the worker's callers until they include that header.
#pragma once

#include "vision/decode/find_ffmpeg.h"

namespace tavrel::streamprobe {

using decode::FindFFmpeg;

}  // namespace tavrel::streamprobe
