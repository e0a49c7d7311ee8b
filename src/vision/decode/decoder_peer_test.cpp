// The decoder with the real ffmpeg: its pictures equal ffmpeg's own scaling
// of the same stream byte for byte, in both modes and both formats.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "testkit/netns.h"
#include "testkit/tempdir.h"

#include "vision/decode/decoder.h"
#include "vision/decode/decoder_testing.h"
#include "vision/decode/real_streams_testing.h"
#include "vision/decode/time_limit_testing.h"

namespace tavrel::decode {
namespace {

using testing::Stream;

const Stream& Cached(const std::string& codec, const std::string& size, int frames) {
  static std::map<std::string, Stream> streams;
  const std::string key = codec + size + std::to_string(frames);
  if (!streams.count(key)) streams[key] = testing::Encode(codec, size, frames);
  return streams[key];
}

using testing::TimeLimit;

std::span<const uint8_t> Pixels(const Frame& f) { return f.image ? f.image->pix() : f.yuv->buffer(); }

struct Case {
  std::string codec;
  std::string size;
  int frames;
  int64_t w, h;
  Mode mode;
  std::string pix_fmt;
};

class RealFFmpegTest : public ::testing::TestWithParam<Case> {};

TEST_P(RealFFmpegTest, PicturesEqualFFmpegsOwnScale) {
  const Case& c = GetParam();
  const Stream& s = Cached(c.codec, c.size, c.frames);
  const auto oracle = testing::Oracle(s, c.w, c.h, c.pix_fmt);
  ASSERT_EQ(oracle.size(), s.packets.size());
  std::vector<std::string> logs;
  Config cfg;
  cfg.codec = c.codec;
  cfg.width = c.w;
  cfg.height = c.h;
  cfg.pix_fmt = c.pix_fmt;
  cfg.queue_len = 64;
  cfg.logf = [&](const std::string& l) { logs.push_back(l); };
  auto d = Decoder::New(cfg);
  d->SetMode(c.mode, 0);
  d->Start();
  size_t keys = 0;
  for (const Packet& p : s.packets) {
    keys += p.keyframe;
    d->Push(p);
  }
  const size_t want = c.mode == Mode::kPaced ? s.packets.size() : keys;
  TimeLimit limit(std::chrono::seconds(60));
  for (size_t got = 0; got < want; ++got) {
    Frame f = d->NextOr(limit.token());
    const uint32_t index = f.timestamp / 3600;
    ASSERT_LT(index, oracle.size());
    EXPECT_EQ(f.keyframe, s.packets[index].keyframe);
    const auto px = Pixels(f);
    ASSERT_TRUE(std::equal(px.begin(), px.end(), oracle[index].begin(), oracle[index].end()))
        << "picture " << index << " differs";
    d->Recycle(std::move(f));
  }
  const Stats st = d->GetStats();
  EXPECT_EQ(st.frames_delivered, want);
  EXPECT_EQ(st.frames_lost, 0u);
  EXPECT_EQ(st.restarts, 0u);
  for (const auto& l : logs) ADD_FAILURE() << l;
}

INSTANTIATE_TEST_SUITE_P(Streams, RealFFmpegTest,
                         ::testing::Values(Case{"H264", "320x240", 50, 160, 120, Mode::kPaced, "rgb24"},
                                           Case{"H264", "320x240", 50, 160, 120, Mode::kPaced, "nv12"},
                                           Case{"H264", "320x240", 50, 160, 120, Mode::kKeyframes, "rgb24"},
                                           Case{"H264", "320x240", 50, 160, 120, Mode::kKeyframes, "nv12"},
                                           Case{"H265", "320x240", 50, 160, 120, Mode::kPaced, "rgb24"},
                                           Case{"H265", "320x240", 50, 160, 120, Mode::kPaced, "nv12"},
                                           Case{"H265", "320x240", 50, 160, 120, Mode::kKeyframes, "rgb24"},
                                           Case{"H265", "320x240", 50, 160, 120, Mode::kKeyframes, "nv12"},
                                           Case{"H264", "1920x1080", 30, 640, 360, Mode::kPaced, "rgb24"},
                                           Case{"H265", "1920x1080", 30, 640, 360, Mode::kPaced, "nv12"}),
                         [](const auto& info) {
                           const Case& c = info.param;
                           return c.codec + "_" + c.size.substr(0, c.size.find('x')) + "_" +
                                  (c.mode == Mode::kPaced ? "paced" : "keyframes") + "_" + c.pix_fmt;
                         });

// x265's default B-frames: the SPS declares reordering and is rewritten on
// the first key frame, until the first packet whose time goes back shows
// the stream reorders; from then on SPS go as sent. Such streams are
// outside the design (pictures cannot be tied to packets by input order)
// but only degrade: pictures still come out and nothing grows.
TEST(RealFFmpegReorderTest, AReorderingStreamOnlyDegrades) {
  testkit::TempDir dir;
  const std::string mkv = (dir.path() / "b.mkv").string();
  const std::string ffmpeg = FindFFmpeg("");
  auto run = base::RunProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=320x240:rate=25", "-frames:v", "75", "-pix_fmt", "yuv420p", "-c:v",
                               "libx265", "-x265-params", "log-level=error:keyint=25:min-keyint=25:scenecut=0", mkv},
                              {.limit = std::chrono::seconds(120)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Presentation times in decode order, and the elementary stream.
  run = base::RunProcess(
      {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0", mkv},
      {.limit = std::chrono::seconds(60)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<int64_t> pts;
  std::string text(run.out.begin(), run.out.end());
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    pts.push_back(std::stoll(text.substr(at, nl - at)));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  run = base::RunProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-i", mkv, "-c:v", "copy", "-bsf:v",
                          "hevc_mp4toannexb", "-f", "hevc", "pipe:1"},
                         {.limit = std::chrono::seconds(60)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto packets = testing::Packets("H265", run.out);
  ASSERT_EQ(packets.size(), pts.size());
  for (size_t i = 0; i < packets.size(); ++i) packets[i].timestamp = uint32_t(pts[i] * 90);  // 1/1000 to 90 kHz

  std::vector<std::string> logs;
  std::mutex mu;
  Config cfg;
  cfg.codec = "H265";
  cfg.width = 160;
  cfg.height = 120;
  cfg.logf = [&](const std::string& l) {
    std::lock_guard lock(mu);
    logs.push_back(l);
  };
  auto d = Decoder::New(cfg);
  d->SetMode(Mode::kPaced, 0);
  d->Start();
  // As a camera sends it: the key frame is in ffmpeg before the first
  // packet that goes back in time arrives.
  d->Push(packets[0]);
  ASSERT_TRUE(testkit::WaitUntil([&] { return d->GetStats().packets_fed == 1; }, std::chrono::seconds(20)));
  for (size_t i = 1; i < packets.size(); ++i) d->Push(packets[i]);
  TimeLimit limit(std::chrono::seconds(60));
  for (int i = 0; i < 10; ++i) d->Recycle(d->NextOr(limit.token()));
  ASSERT_TRUE(testkit::WaitUntil([&] { return DecoderTesting::CaughtUp(*d); }, std::chrono::seconds(60)));
  const Stats s = d->GetStats();
  EXPECT_EQ(s.sps_rewritten, 1u);  // the first key frame only
  EXPECT_NE(s.sps_ordering.find("reorder "), std::string::npos);
  EXPECT_EQ(s.sps_ordering.find("reorder 0"), std::string::npos) << s.sps_ordering;
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "decode: the stream reorders pictures: SPS kept as sent"), 1);
}

}  // namespace
}  // namespace tavrel::decode
