#include "vision/decode/ffmpeg_args.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tavrel::decode {
namespace {

// The decoder's part of the command line, between the input's options and
// its format.
TEST(FFmpegArgsTest, DecoderThreadsByCodecAndHardware) {
  const std::pair<ArgsInput, std::string> cases[] = {
      {{"ffmpeg", "H264", "none", "rgb24", 4, 2}, "-analyzeduration 0 -thread_type slice -f h264 -i"},
      {{"ffmpeg", "H265", "none", "rgb24", 4, 2}, "-analyzeduration 0 -thread_type slice -threads 2 -f hevc -i"},
      {{"ffmpeg", "H265", "vaapi", "rgb24", 4, 2}, "-analyzeduration 0 -hwaccel vaapi -f hevc -i"},
  };
  for (const auto& [in, want] : cases) {
    std::string line;
    for (const std::string& a : FFmpegArgs(in)) line += a + " ";
    EXPECT_NE(line.find(want), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tavrel::decode
