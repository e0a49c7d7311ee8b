// The ffmpeg command line of the mosaic's H.264 encoder: raw NV12 pictures
// on standard input, FLV on standard output (one tag per access unit,
// flushed as soon as it is encoded), no B-frames, a keyframe every 10 s of
// pictures, pass-through timing so that tag times count the pictures given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::live {

struct MosaicEncSettings {
  std::string enc;     // libx264, h264_qsv, h264_nvenc, h264_vaapi, ...
  int w = 0, h = 0;    // the pictures written
  int ow = 0, oh = 0;  // the pictures encoded (scaled by ffmpeg when different)
  int fps = 0;
  int64_t rate = 0;  // bits per second
  bool operator==(const MosaicEncSettings&) const = default;
};

// The arguments after the program path.
std::vector<std::string> MosaicEncArgs(const MosaicEncSettings& s);

}  // namespace tavrel::live
