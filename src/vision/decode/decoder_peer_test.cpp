// The decoder with the real ffmpeg: its pictures equal ffmpeg's own scaling
// of the same stream byte for byte, in both modes and both formats.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "testkit/netns.h"
#include "testkit/tempdir.h"

#include "codec/bit_writer.h"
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

// The decoder's log lines, written from its threads.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
};

// A started decoder in ModePaced of 160 x 120 rgb24 pictures.
std::unique_ptr<Decoder> StartPaced(const std::string& codec, LogLines& logs, std::chrono::milliseconds stall = {}) {
  Config cfg;
  cfg.codec = codec;
  cfg.width = 160;
  cfg.height = 120;
  cfg.queue_len = 64;
  cfg.stall_timeout = stall;
  cfg.logf = logs.Sink();
  auto d = Decoder::New(cfg);
  d->SetMode(Mode::kPaced, 0);
  d->Start();
  return d;
}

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

// Packets that are not Annex B, or of the other codec, amid a real stream
// are refused: pictures stop until the next key frame, and the pictures
// after it are tied to their own packets (bytes without a start code fed to
// ffmpeg would have put every later picture one packet off).
TEST(RealFFmpegBadInputTest, GarbagePacketsOnlyDegrade) {
  const Stream& s = Cached("H264", "320x240", 50);
  const auto oracle = testing::Oracle(s, 160, 120, "rgb24");
  Config cfg;
  cfg.codec = "H264";
  cfg.width = 160;
  cfg.height = 120;
  cfg.queue_len = 64;
  auto d = Decoder::New(cfg);
  d->SetMode(Mode::kPaced, 0);
  d->Start();
  for (size_t i = 0; i < s.packets.size(); ++i) {
    Packet p = s.packets[i];
    if (i == 10) p.data = std::make_shared<base::Bytes>(base::Bytes(4000, 0x5a));  // no start code
    if (i == 12) p.codec = "H265";
    d->Push(std::move(p));
  }
  TimeLimit limit(std::chrono::seconds(60));
  std::set<uint32_t> delivered;
  for (;;) {
    Frame f = d->NextOr(limit.token());
    const uint32_t index = f.timestamp / 3600;
    delivered.insert(index);
    if (index >= 25) {
      const auto px = Pixels(f);
      EXPECT_TRUE(std::equal(px.begin(), px.end(), oracle[index].begin(), oracle[index].end())) << index;
    }
    d->Recycle(std::move(f));
    if (index == 49) break;
  }
  EXPECT_TRUE(delivered.count(25));  // the key frame after the garbage
  EXPECT_GE(d->GetStats().packets_dropped, 1u);
}

// An H.264 SPS (id 0) announcing 65536 x 65536.
base::Bytes HugeSps() {
  codec::BitWriter w;
  w.Bits(66, 8);                                        // profile_idc: baseline
  w.Bits(0, 8);                                         // constraint flags
  w.Bits(30, 8);                                        // level_idc
  for (uint32_t v : {0u, 0u, 2u, 1u}) w.Ue(v);          // sps id, log2_max_frame_num - 4, poc type 2, refs
  w.Flag(false);                                        // gaps_in_frame_num_allowed
  w.Ue(4095);                                           // pic_width_in_mbs_minus1
  w.Ue(4095);                                           // pic_height_in_map_units_minus1
  for (bool f : {true, true, false, false}) w.Flag(f);  // frame_mbs_only, direct_8x8, cropping, vui
  w.Flag(true);                                         // rbsp_stop_one_bit
  base::Bytes unit{0, 0, 0, 1, 0x67};
  const base::Bytes rbsp = codec::AddEmulationPrevention(w.bytes());
  unit.insert(unit.end(), rbsp.begin(), rbsp.end());
  return unit;
}

// An IDR slice of PPS 5, which no stream here has.
base::Bytes SliceWithoutParameterSets() {
  codec::BitWriter w;
  for (uint32_t v : {0u, 7u, 5u}) w.Ue(v);  // first_mb_in_slice, slice_type I, pps id
  w.Bits(0xabcd, 16);
  w.Flag(true);
  base::Bytes unit{0, 0, 0, 1, 0x65};
  unit.insert(unit.end(), w.bytes().begin(), w.bytes().end());
  return unit;
}

// Packets that lie, each between two groups of a real stream: the decoder
// refuses them (with a log line) or ffmpeg fails on them and is restarted
// within its stall bound, and the group after each lie comes out as
// ffmpeg's own decoding has it.
TEST(RealFFmpegBadInputTest, LyingPacketsOnlyDegrade) {
  const Stream& s = Cached("H264", "320x240", 150);
  const auto oracle = testing::Oracle(s, 160, 120, "rgb24");
  ASSERT_EQ(s.packets.size(), 150u);
  const auto bytes = [](base::Bytes b) { return std::make_shared<const base::Bytes>(std::move(b)); };
  const base::Bytes& key = *s.packets[25].data;  // SPS, PPS, IDR slice
  base::Bytes huge = HugeSps();
  huge.insert(huge.end(), key.begin() + codec::FindStart(key, 4), key.end());
  const base::Bytes cut(key.begin(), key.begin() + long(key.size() / 2));
  struct Lie {
    std::shared_ptr<const base::Bytes> data;
    std::string codec;
  };
  const Lie lies[] = {
      {bytes(std::move(huge)), "H264"},              // 65536 x 65536
      {bytes(SliceWithoutParameterSets()), "H264"},  // a slice of a PPS never sent
      {bytes(cut), "H264"},                          // a key frame cut mid-unit
      {bytes(base::Bytes(8 << 20, 0)), "H264"},      // 8 MiB of zero bytes
      {s.packets[25].data, "H265"},                  // the other codec on this camera
  };
  LogLines logs;
  auto d = StartPaced("H264", logs, std::chrono::milliseconds(1000));
  TimeLimit limit(std::chrono::seconds(90));
  const auto push_group = [&](size_t g) {
    for (size_t i = 25 * g; i < 25 * g + 25; ++i) d->Push(s.packets[i]);
  };
  // Until the group's last picture, which must be ffmpeg's own.
  const auto await_group = [&](size_t g) {
    const uint32_t last = uint32_t(25 * g + 24);
    for (;;) {
      Frame f = d->NextOr(limit.token());
      const uint32_t index = f.timestamp / 3600;
      const bool done = f.timestamp % 3600 == 0 && index == last;
      if (done) {
        const auto px = Pixels(f);
        EXPECT_TRUE(std::equal(px.begin(), px.end(), oracle[index].begin(), oracle[index].end())) << index;
      }
      d->Recycle(std::move(f));
      if (done) return;
    }
  };
  push_group(0);
  await_group(0);
  for (size_t k = 0; k < std::size(lies); ++k) {
    // Half-way between the group before and the one after.
    d->Push({lies[k].codec, lies[k].data, uint32_t((25 * k + 24) * 3600 + 1800), true});
    push_group(k + 1);
    ASSERT_NO_FATAL_FAILURE(await_group(k + 1)) << "after lie " << k;
  }
  d->Close();
  const auto logged = [&](std::string_view text) {
    return std::any_of(logs.lines.begin(), logs.lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(logged("decode: packet refused (no start code)"));
  EXPECT_TRUE(logged("decode: packet refused (codec \"H265\", not H264)"));
  EXPECT_TRUE(logged("ffmpeg: "));  // ffmpeg's own word on the lies it was given
}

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

  LogLines logs;
  auto d = StartPaced("H265", logs);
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
  std::lock_guard lock(logs.mu);
  EXPECT_EQ(std::count(logs.lines.begin(), logs.lines.end(), "decode: the stream reorders pictures: SPS kept as sent"),
            1);
}

}  // namespace
}  // namespace tavrel::decode
