// A still picture made from a camera's keyframe, or why there is none.
#pragma once

#include <cstdint>
#include <string>

#include "base/encoding.h"

namespace tavrel::worker {

// A JPEG of a camera's keyframe: on success status 0 and an empty code;
// else the HTTP status and error code ("camera_offline" 503,
// "ffmpeg_missing" 501, "busy" 503, "internal" 500).
struct KeyframePicture {
  base::Bytes jpeg;
  int64_t captured_ms = 0;  // the keyframe's arrival, or now
  int status = 0;
  std::string code;
};

}  // namespace tavrel::worker
