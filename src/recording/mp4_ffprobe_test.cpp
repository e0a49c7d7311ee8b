// Our recording files read by ffprobe and decoded by ffmpeg, for real
// encoder output of both codecs.
#include <fstream>

#include <gtest/gtest.h>

#include "recording/mp4_testing.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::recording {
namespace {

// A camera-like stream from ffmpeg: no B-frames, a keyframe every 10.
base::Bytes Encode(const testkit::TempDir& dir, bool hevc) {
  const auto out = dir / (hevc ? "cam.h265" : "cam.h264");
  testkit::Result r = testkit::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-frames:v",
                                    "30", "-c:v", hevc ? "libx265" : "libx264", hevc ? "-x265-params" : "-bf",
                                    hevc ? "bframes=0:keyint=10:log-level=error" : "0", "-g", "10", "-f", hevc ? "hevc" : "h264",
                                    out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return testing::ReadAll(out.string());
}

class FileSink : public ByteSink {
 public:
  explicit FileSink(const std::filesystem::path& path) : out_(path, std::ios::binary) {}
  void Write(std::span<const uint8_t> b) override { out_.write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size())); }

 private:
  std::ofstream out_;
};

TEST(Mp4FfprobeTest, FfprobeAndFfmpegReadOurFiles) {
  for (auto [codec, name] : {std::pair{codec::Codec::kH264, "h264"}, std::pair{codec::Codec::kH265, "hevc"}}) {
    SCOPED_TRACE(name);
    testkit::TempDir dir;
    testing::Stream s = testing::StreamOf(codec, Encode(dir, codec == codec::Codec::kH265));
    ASSERT_EQ(s.samples.size(), 30u);
    EXPECT_EQ(std::count_if(s.samples.begin(), s.samples.end(), [](const Sample& x) { return x.key; }), 3);
    ASSERT_FALSE(s.track.config.empty());
    const auto path = dir / "segment.mp4";
    {
      FileSink sink(path);
      Muxer mux(sink, s.track, 1700000000000, 0);
      for (const Sample& sample : s.samples) mux.Write(1700000000000 + static_cast<int64_t>(mux.decode_time() / 90), std::span(&sample, 1));
    }
    testkit::Result probe = testkit::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path.string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.out, std::string(name) + "," + std::to_string(s.track.width) + "," + std::to_string(s.track.height) + "," +
                             std::to_string(s.samples.size()) + "\n");
    testkit::Result decode = testkit::Run({"ffmpeg", "-v", "error", "-xerror", "-i", path.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    FileInfo info = ReadFile(path);
    EXPECT_EQ(info.samples.size(), s.samples.size());
    EXPECT_EQ(info.samples.back().wall_ms, 1700000000000 + static_cast<int64_t>(info.samples.back().dts / 90));
  }
}

}  // namespace
}  // namespace tavrel::recording
