// The choice of the mosaic's H.264 encoder, once per ffmpeg program: the
// first candidate that ffmpeg lists and that passes a short test encode
// (twice tried), since ffmpeg lists encoders whose hardware is absent.
//
// Threading: any. The registry of probes lives for the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::live {

// The candidates, best first: h264_qsv, h264_nvenc, h264_vaapi (only with
// /dev/dri/renderD128), libx264, libopenh264.
std::vector<std::string> MosaicEncoderCandidates();

// The encoder chosen for `ffmpeg`: empty while its probe runs (unless
// `wait`) or when none works. The first call starts the one probe.
std::string MosaicEncoder(const std::string& ffmpeg, bool wait);

// The first candidate that ffmpeg lists and that passes TestEncode, tried
// twice; empty when none.
std::string ProbeEncoders(const std::string& ffmpeg, const std::vector<std::string>& candidates);

// Four grey 320x180 pictures at 15 per second must give three units within
// 8 s, the first a keyframe. Throws "encoder ended: <err>", "encoder timed
// out", "encoder ended after <n> access units: <err>" or "first access
// unit is not a keyframe" (or the start failure).
void TestEncode(const std::string& ffmpeg, const std::string& enc);

}  // namespace tavrel::live
