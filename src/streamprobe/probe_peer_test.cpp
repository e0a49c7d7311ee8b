// Real encoder output: ffmpeg makes H.264 and H.265 elementary streams, a
// test camera plays them as RTP into a stream, and the frame hub and the
// probe (with ffmpeg decoding its sample) work on them.
#include <gtest/gtest.h>

#include <thread>

#include "codec/test_streams.h"
#include "live/frame_tap.h"
#include "live/stream_source.h"
#include "codec/parameter_sets.h"
#include "live/test_helpers.h"
#include "testkit/error_text.h"
#include "vision/decode/find_ffmpeg.h"
#include "streamprobe/probe.h"
#include "base/process.h"

namespace tavrel::streamprobe {
namespace {

using live::testing::FrameLog;

struct Clip {
  std::string codec;  // "H264" or "H265"
  base::Bytes stream;
  std::vector<codec::testing::AccessUnit> aus;
};

Clip Split(const std::string& codec_name, base::Bytes stream) {
  Clip clip{codec_name, std::move(stream), {}};
  clip.aus = codec::testing::AccessUnits(codec_name == "H264" ? codec::Codec::kH264 : codec::Codec::kH265, clip.stream);
  return clip;
}

// Test picture at 10 per second, a keyframe every 10 frames.
Clip Encode(const std::string& codec_name, const std::string& size = "320x240", const std::string& seconds = "3") {
  std::vector<std::string> argv = {decode::FindFFmpeg(""), "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                   "-i", "testsrc=size=" + size + ":rate=10", "-t", seconds, "-pix_fmt", "yuv420p"};
  if (codec_name == "H264") argv.insert(argv.end(), {"-c:v", "libx264", "-g", "10", "-bsf:v", "h264_mp4toannexb", "-f", "h264", "pipe:1"});
  else argv.insert(argv.end(), {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=10:min-keyint=10:scenecut=0:open-gop=0:bframes=0", "-f", "hevc", "pipe:1"});
  const base::ProcessResult run = base::RunProcess(argv, {.limit = std::chrono::seconds(60)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return Split(codec_name, run.out);
}

// A camera connection that sends the clip once as RTP, then idles.
class ClipProducer : public live::testing::TestProducer {
 public:
  explicit ClipProducer(const Clip& clip)
      : TestProducer({live::testing::RecvMedia("video", {live::testing::VideoCodec(clip.codec)})}), clip_(clip) {}
  void Start() override {
    const auto kind = clip_.codec == "H264" ? codec::Codec::kH264 : codec::Codec::kH265;
    uint16_t seq = 0;
    for (size_t i = 0; i < clip_.aus.size(); ++i) {
      const auto packets = codec::testing::Packetize(kind, clip_.aus[i]);
      for (size_t k = 0; k < packets.size(); ++k)
        Push("video", live::OwnedPacket(packets[k], uint32_t(i * 9000), k + 1 == packets.size(), seq++));
      if (i % 50 == 0) std::this_thread::yield();
    }
    TestProducer::Start();
  }

 private:
  const Clip& clip_;
};

class ClipTest : public ::testing::TestWithParam<const char*> {
 protected:
  static const Clip& Get(const std::string& codec) {
    static std::map<std::string, Clip> clips;
    auto it = clips.find(codec);
    if (it == clips.end()) it = clips.emplace(codec, Encode(codec)).first;
    return it->second;
  }
};

TEST_P(ClipTest, FansOutToManySubscribersAndLateOnesStartAtKeyframe) {
  const Clip& clip = Get(GetParam());
  ASSERT_EQ(clip.aus.size(), 30u);
  // The first subscriber dials; the producer plays once its track is bound.
  int dials = 0;
  auto stream = live::Stream::New([&](std::stop_token) {
    ++dials;
    return std::make_shared<ClipProducer>(clip);
  });
  std::vector<std::unique_ptr<FrameLog>> logs(8);
  std::vector<std::function<void()>> unsubs;
  // Eight subscribers: the first dials, the rest join the same connection
  // and replay the cached group of pictures first.
  for (auto& log : logs) {
    log = std::make_unique<FrameLog>();
    unsubs.push_back(stream->SubscribeFrames(log->Fn(), true));
  }
  const auto first = logs[0]->Wait(30);
  EXPECT_EQ(dials, 1);
  EXPECT_TRUE(first[0].keyframe);
  EXPECT_EQ(codec::FrameSize(first[0].codec, *first[0].data), (codec::PictureSize{320, 240}));
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].keyframe, i % 10 == 0) << i;
  for (auto& log : logs) {
    const auto frames = log->Wait(1);
    EXPECT_TRUE(frames[0].keyframe);
  }
  // A late subscriber starts at the last keyframe (frame 20) and gets the rest.
  FrameLog late;
  const live::Subscription sub = stream->Subscribe(late.Fn(), true);
  EXPECT_EQ(sub.replayed, 10);
  const auto replayed = late.Wait(10);
  EXPECT_TRUE(replayed[0].keyframe);
  EXPECT_EQ(replayed[0].timestamp, 20u * 9000);
  EXPECT_EQ(*replayed[0].data, *first[20].data);
  sub.unsubscribe();
  for (auto& u : unsubs) u();
  EXPECT_EQ(stream->Status().state, live::StreamState::kIdle);
  stream->Close();
}

TEST_P(ClipTest, ProbeMeasuresTheClipAndFFmpegDecodesIt) {
  const Clip& clip = Get(GetParam());
  Options options;
  options.decode = FFmpeg;
  const auto results = Probe({}, {{"hd", false}}, [&](const std::string&) {
    return SourceOf(live::Stream::New([&](std::stop_token) { return std::make_shared<ClipProducer>(clip); }));
  }, options);
  ASSERT_EQ(results.size(), 1u);
  const Result& r = results[0];
  EXPECT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.codec, GetParam());
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.height, 240);
  EXPECT_EQ(r.fps, 10.0);
  EXPECT_EQ(r.keyframe_s, 1.0);
  EXPECT_EQ(r.decoded, "ok");
  EXPECT_GT(r.kbps, 0);
  const Choice c = Choose(results);
  EXPECT_EQ(c.hd, "hd");
  EXPECT_EQ(c.sd, "hd");
}

TEST_P(ClipTest, ProbeRefusesAPictureSizeThatKeepsChanging) {
  // One group of pictures per piece: the size switches at every keyframe.
  const Clip big = Encode(GetParam(), "320x240", "1");
  const Clip small = Encode(GetParam(), "176x144", "1");
  base::Bytes joined;
  for (const Clip* part : {&big, &small, &big, &small}) joined.insert(joined.end(), part->stream.begin(), part->stream.end());
  const Clip clip = Split(GetParam(), std::move(joined));
  ASSERT_EQ(clip.aus.size(), 40u);
  // A clock that stands still: only the third keyframe ends the watch.
  base::FakeClock clock;
  const auto results = Probe({}, {{"hd", false}}, [&](const std::string&) {
    return SourceOf(live::Stream::New([&](std::stop_token) { return std::make_shared<ClipProducer>(clip); }));
  }, {}, clock);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].reason, "picture size keeps changing (320x240 to 176x144)");
  EXPECT_EQ(results[0].codec, GetParam());
}

// ffmpeg refuses a slice it cannot place: the error is ffmpeg's own first
// line, not a count of no pictures.
TEST(FFmpegDecoderTest, BrokenSampleFailsWithFFmpegsReason) {
  live::Frame junk;
  junk.codec = "H264";
  junk.data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x65, 1, 2, 3});
  const std::string err = testkit::ErrorText([&] { FFmpeg({}, "H264", {junk}); });
  EXPECT_EQ(err.rfind("[h264 @", 0), 0u) << err;
}

INSTANTIATE_TEST_SUITE_P(Codecs, ClipTest, ::testing::Values("H264", "H265"));

}  // namespace
}  // namespace tavrel::streamprobe
