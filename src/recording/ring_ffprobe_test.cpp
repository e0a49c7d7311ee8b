// Segments of real encoder output, H.264 and H.265, written by the ring
// writer and checked by ffprobe and ffmpeg: each decodes clean with the
// frame count, codec and size of its row.
#include <gtest/gtest.h>

#include "recording/manager.h"
#include "recording/ring_testing.h"
#include "store/store.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;

base::Bytes Encode(const testkit::TempDir& dir, bool hevc) {
  const auto out = dir / (hevc ? "cam.h265" : "cam.h264");
  testkit::Result r = testkit::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-frames:v",
                                    "2000", "-c:v", hevc ? "libx265" : "libx264", "-preset", "ultrafast", hevc ? "-x265-params" : "-bf",
                                    hevc ? "bframes=0:keyint=50:log-level=error" : "0", "-g", "50", "-f", hevc ? "hevc" : "h264",
                                    out.string()},
                                   {}, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return testing::ReadAll(out.string());
}

TEST(RingFfprobeTest, SegmentsOfRealStreamsDecodeWithTheirRowsFacts) {
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "H.265" : "H.264");
    testkit::TempDir dir;
    auto store = store::Store::Open(dir / "data");
    base::FakeClock clock(1767268800000 + 30000);  // 12:00:30
    testing::FakeCamera camera;
    Config c;
    c.store = store.get();
    c.data_dir = dir / "data";
    c.source = camera.Hook();
    c.clock = &clock;
    const int64_t start = clock.NowMs();
    c.mono = [&] { return milliseconds(clock.NowMs() - start); };
    c.location = base::Zone::Named("Europe/Berlin");
    Manager m(std::move(c));
    store::PutRecordingSettings(*store, {"cam1", "continuous", "hd", false});
    m.Sync({"cam1"});
    ASSERT_TRUE(testing::WaitUntil([&] { return camera.Subscribers("hd") == 1; }));

    const base::Bytes stream = Encode(dir, hevc);
    const auto codec = hevc ? codec::Codec::kH265 : codec::Codec::kH264;
    auto aus = codec::testing::AccessUnits(codec, stream);
    ASSERT_EQ(aus.size(), 2000u);
    // RTP time starts near the wrap and jitters around 40 ms a frame.
    uint32_t rtp = 0xFFFFFFFFu - 90000;
    for (size_t i = 0; i < aus.size(); ++i) {
      live::Frame f;
      f.codec = hevc ? "H265" : "H264";
      auto data = std::make_shared<std::vector<uint8_t>>();
      for (auto u : aus[i]) {
        data->insert(data->end(), {0, 0, 0, 1});
        data->insert(data->end(), u.begin(), u.end());
      }
      f.keyframe = codec::IsKeyframe(codec, codec::testing::LengthPrefixed(aus[i]));
      f.data = data;
      f.timestamp = rtp;
      rtp += 3600;
      clock.Set(start + static_cast<int64_t>(i) * 40 + static_cast<int64_t>(i % 3) * 7);
      camera.Deliver("hd", f);
      // Faster than real time: let the writer keep up rather than drop.
      if (i % 500 == 499) {
        ASSERT_TRUE(testing::WaitUntil([&] { return m.Load("cam1|hd")->backlog == 0; }));
      }
    }
    m.Close();
    auto rows = store::AllSegments(*store);
    ASSERT_EQ(rows.size(), 2u);  // 12:00:30 to the cut at 12:01:00, then the rest (80 s in all)
    int64_t frames = 0;
    for (const auto& row : rows) {
      const auto path = dir / "data" / row.path;
      testkit::Result probe = testkit::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                            "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path.string()});
      EXPECT_EQ(probe.out, std::string(hevc ? "hevc" : "h264") + ",640,360," + std::to_string(row.frames) + "\n") << row.path;
      testkit::Result decode = testkit::Run({"ffmpeg", "-v", "error", "-xerror", "-i", path.string(), "-f", "null", "-"});
      EXPECT_EQ(decode.exit_code, 0) << decode.err;
      FileInfo info = ReadFile(path);
      uint64_t ticks = 0;
      for (const auto& s : info.samples) ticks += s.dur;
      EXPECT_EQ(row.end_ms - row.start_ms, static_cast<int64_t>(ticks / 90));
      frames += row.frames;
    }
    EXPECT_EQ(frames, 2000);
    EXPECT_EQ(rows[0].path, "Recordings/Camera cam1/2026-01-01/13-00-30.mp4");
  }
}

// Another muxer's fragmented MP4 is not ours.
TEST(RingFfprobeTest, FfmpegsOwnFragmentedMp4IsRefused) {
  testkit::TempDir dir;
  const auto out = dir / "theirs.mp4";
  testkit::Result r = testkit::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-frames:v",
                                    "20", "-c:v", "libx264", "-movflags", "frag_keyframe+empty_moov", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THROW(ReadFile(out), Error);
}

}  // namespace
}  // namespace tavrel::recording
