#include "live/mosaic_encoder_args.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tavrel::live {
namespace {

std::string Join(const std::vector<std::string>& a) { return fmt::format("{}", fmt::join(a, " ")); }

constexpr const char* kHead =
    "-hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt nv12 -s 1920x1080 -framerate 15 -i pipe:0 -an ";
constexpr const char* kTail =
    " -bf 0 -g 150 -keyint_min 150 -fps_mode passthrough -flush_packets 1 -avioflags direct"
    " -flvflags no_metadata+no_sequence_end+no_duration_filesize -f flv pipe:1";

TEST(MosaicEncArgsTest, GoldenPerEncoder) {
  const struct {
    std::string enc;
    int64_t rate;
    int ow, oh;
    std::string middle;
  } cases[] = {
      {"libx264", 200000, 1920, 1080,
       "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v main -b:v 200000 -maxrate 200000 -bufsize 100000"},
      {"libx264", 100000, 1920, 1080,
       "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v main -b:v 100000 -maxrate 100000 -bufsize 64000"},
      {"libx264", 3100000, 1280, 720,
       "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v main -b:v 3100000 -maxrate 3100000 -bufsize "
       "1550000 -vf scale=1280:720:flags=fast_bilinear"},
      {"h264_amf", 500000, 1920, 1080,
       "-c:v h264_amf -usage ultralowlatency -profile:v main -b:v 500000 -maxrate 500000"},
      {"h264_qsv", 500000, 1920, 1080,
       "-c:v h264_qsv -preset veryfast -look_ahead 0 -async_depth 1 -profile:v main -b:v 500000 -maxrate 500000"},
      {"h264_nvenc", 500000, 1920, 1080,
       "-c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -rc cbr -profile:v main -b:v 500000 -maxrate 500000 "
       "-bufsize 250000"},
      {"h264_vaapi", 500000, 1920, 1080,
       "-vaapi_device /dev/dri/renderD128 -vf format=nv12,hwupload -c:v h264_vaapi -profile:v main -b:v 500000 "
       "-maxrate 500000"},
      {"h264_vaapi", 500000, 1280, 720,
       "-vaapi_device /dev/dri/renderD128 -vf scale=1280:720:flags=fast_bilinear,format=nv12,hwupload -c:v "
       "h264_vaapi -profile:v main -b:v 500000 -maxrate 500000"},
      {"h264_videotoolbox", 500001, 1920, 1080,
       "-c:v h264_videotoolbox -flags +low_delay -realtime 1 -prio_speed 1 -allow_sw 1 -profile:v main -b:v 500001 "
       "-maxrate 750001"},
      {"libopenh264", 500000, 640, 360, "-c:v libopenh264 -b:v 500000 -vf scale=640:360:flags=fast_bilinear"},
  };
  for (const auto& c : cases) {
    const auto args =
        MosaicEncArgs({.enc = c.enc, .w = 1920, .h = 1080, .ow = c.ow, .oh = c.oh, .fps = 15, .rate = c.rate});
    EXPECT_EQ(Join(args), kHead + c.middle + kTail) << c.enc << " " << c.rate;
  }
}

}  // namespace
}  // namespace tavrel::live
