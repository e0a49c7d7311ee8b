// The event-video routes and clip conversion with the real ffmpeg: sprite
// sheets and frames decoded by libturbojpeg, converted clips read back by
// ffprobe.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "recording/mp4_testing.h"
#include "store/review.h"
#include "store/track_labels.h"
#include "store/training.h"
#include "testkit/process.h"
#include "worker/recorder/recording_api_testing.h"

namespace tavrel::worker {
namespace {

using recording::testing::WriteFile;

// Pixel size of a JPEG, after decoding all of it.
std::pair<int, int> DecodeJpeg(const std::string& jpeg) {
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(d, data, jpeg.size(), &w, &h, &ss, &cs), 0);
  std::vector<unsigned char> pixels(size_t(w) * size_t(h) * 3);
  EXPECT_EQ(tjDecompress2(d, data, jpeg.size(), pixels.data(), w, 0, h, TJPF_RGB, 0), 0) << tjGetErrorStr2(d);
  tjDestroy(d);
  return {w, h};
}

class EventVideoPeer : public testing::RecordingApiFixture {
 protected:
  void Configure(RecordingApiDeps& d) override { d.encoders = &H264Encoders::Shared(); }

  void SetUp() override {
    RecordingApiFixture::SetUp();
    // A 16:9 clip of 2 s at 30 frames a second, a keyframe a second, as
    // clip extraction writes it.
    auto enc = testkit::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=2", "-c:v",
                             "libx264", "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", "-"});
    ASSERT_EQ(enc.exit_code, 0) << enc.err;
    const auto stream =
        recording::testing::StreamOf(codec::Codec::kH264, base::Bytes(enc.out.begin(), enc.out.end()));
    ASSERT_EQ(stream.samples.size(), 60u);
    recording::testing::MemoryFile file;
    recording::Muxer mux(file, stream.track, t0_, 0);
    for (int f = 0; f < 2; ++f) {
      mux.Write(t0_ + f * 1000, std::vector<recording::Sample>(stream.samples.begin() + f * 30,
                                                               stream.samples.begin() + (f + 1) * 30));
    }
    WriteFile(files_[testing::kClipEvent], file.bytes);
  }
};

TEST_F(EventVideoPeer, SpriteSheets) {
  struct Case {
    std::string query;
    std::string sprite;
    int width, height;
  } cases[] = {
      {"", "cols=6,rows=4,w=160,h=90", 960, 360},
      {"?count=60", "cols=6,rows=10,w=160,h=90", 960, 900},
      {"?count=7", "cols=6,rows=2,w=160,h=90", 960, 180},
      {"?count=2&w=100", "cols=2,rows=1,w=100,h=56", 200, 56},
  };
  for (const auto& c : cases) {
    auto w = Record("GET", std::string("/v1/events/") + testing::kClipEvent + "/thumbnails" + c.query);
    ASSERT_EQ(w.status(), 200) << c.query << " " << w.body();
    EXPECT_EQ(w.headers().Value("Content-Type"), "image/jpeg");
    EXPECT_EQ(w.headers().Value("X-Sprite"), c.sprite) << c.query;
    EXPECT_EQ(DecodeJpeg(w.body()), std::make_pair(c.width, c.height)) << c.query;
  }
}

TEST_F(EventVideoPeer, Frames) {
  struct Case {
    std::string query;
    std::string time;
    int width, height;
  } cases[] = {
      {"?t=0", "0.000", 640, 360},
      {"?t=1.01", "1.000", 640, 360},
      {"?t=2", "1.967", 640, 360},  // the duration itself is a time of the clip
      {"?t=0.5&w=320", "0.500", 320, 180},
      {"?t=0.5&rect=0.5,0.5,0.5,0.5", "0.500", 320, 180},
      {"?t=0.5&rect=0,0,0.25,0.5&w=16", "0.500", 16, 18},
  };
  for (const auto& c : cases) {
    auto w = Record("GET", std::string("/v1/events/") + testing::kClipEvent + "/frame" + c.query);
    ASSERT_EQ(w.status(), 200) << c.query << " " << w.body();
    EXPECT_EQ(w.headers().Value("X-Frame-Time"), c.time) << c.query;
    EXPECT_EQ(DecodeJpeg(w.body()), std::make_pair(c.width, c.height)) << c.query;
  }
}

TEST_F(EventVideoPeer, TimelineWithTracks) {
  // The event's own track, a merged row tagged not a person, and a path
  // outside the clip.
  store::Event merged;
  merged.id = "evt_00000000000000b1";
  merged.kind = "person_unknown";
  merged.did = "cam1";
  merged.start_ms = t0_ + 1000;
  merged.end_ms = t0_ + 1500;
  store::PutEvent(*store_, merged);
  store::SetMerged(*store_, merged.id, testing::kClipEvent);
  store::PutTrackLabel(*store_, {.track_id = merged.id, .event_id = testing::kClipEvent, .did = "cam1",
                                 .verdict = "not_a_person"});
  store::PutTrackPath(*store_, {testing::kClipEvent, "cam1", 1, "person", "", "[[0,0.5,0.5,0.1,0.2,0.3,0.6],[500,0.6,0.5,0.2,0.2,0.4,0.6],[5000,0,0,0,0,0,0]]",
                                t0_ + 1000, t0_ + 1500});
  store::PutTrackPath(*store_, {merged.id, "cam1", 2, "person", "", "[[0,0.1,0.1,0,0,0.2,0.2]]", t0_ + 1000, t0_ + 1000});
  auto r = Call("GET", std::string("/v1/events/") + testing::kClipEvent + "/timeline");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["duration"], 2.0);
  EXPECT_EQ(r.body["keyframes"], json::Parse("[0.0,1.0]"));
  ASSERT_EQ(r.body["tracks"].size(), 1u) << r.text;
  const json::Json& t = r.body["tracks"][0];
  EXPECT_EQ(t["id"], testing::kClipEvent);
  EXPECT_EQ(t["person_id"], nullptr);
  ASSERT_EQ(t["samples"].size(), 2u) << r.text;
  EXPECT_EQ(t["samples"][1]["t"], 1.5);
  EXPECT_NEAR(t["samples"][1]["w"].get<double>(), 0.2, 1e-9);
  EXPECT_EQ(t["samples"][1]["fx"], 0.6);
}

// This machine's ffmpeg lists h264_vaapi but has no render device: the test
// encode leaves libx264, and the converted clip is H.264 that ffprobe reads.
TEST_F(EventVideoPeer, ConvertsWithTheConfirmedEncoder) {
  EXPECT_EQ(H264Encoders("linux").Encoder("/usr/bin/ffmpeg"), "libx264");
  auto w = Record("GET", std::string("/v1/events/") + testing::kClipEvent + "/clip?format=h264");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Value("Content-Type"), "video/mp4");
  const auto out = WriteFile(data() / "converted file's \"name\".mp4", base::Bytes(w.body().begin(), w.body().end()));
  auto probe = testkit::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", out.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, "h264,640,360,60\n");
}

}  // namespace
}  // namespace tavrel::worker
