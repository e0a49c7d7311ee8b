// One scene through real parts: ffmpeg renders a textured view with a red
// object, pans the camera by 8 % at 30 s and turns the picture grey (night)
// at 60 s; the video is encoded to H.264 and decoded back to RGB by ffmpeg,
// then fed to the monitor frame by frame with a scripted person touching
// the object.
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

constexpr int kW = 320, kH = 180, kFps = 5, kSeconds = 75;

std::string Must(const std::vector<std::string>& argv) {
  const testkit::Result r = testkit::Run(argv, {}, std::chrono::seconds(240));
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

TEST(MonitorPeerTest, PannedAndDarkenedCameraThroughH264) {
  testkit::TempDir dir;
  // A blocky texture wider than the view, a red object on it, the view cut
  // out of it 26 pixels (8 %) further right from 30 s on, grey from 60 s.
  const std::string graph = "nullsrc=s=" + std::to_string(kW + 32) + "x" + std::to_string(kH) +
                            ":r=" + std::to_string(kFps) + ":d=" + std::to_string(kSeconds) +
                            ",format=gbrp,geq="
                            "r='40+mod(floor(X/10)*73+floor(Y/10)*151\\,180)':"
                            "g='30+mod(floor(X/10)*37+floor(Y/10)*91\\,160)':"
                            "b='30+mod(floor(X/10)*19+floor(Y/10)*53\\,120)',"
                            "drawbox=x=140:y=80:w=40:h=40:color=red:t=fill,"
                            "crop=" +
                            std::to_string(kW) + ":" + std::to_string(kH) +
                            ":x='if(gte(t\\,30)\\,26\\,0)':y=0,"
                            "hue=s=0:enable='gte(t\\,60)'";
  const auto video = dir / "scene.mp4";
  Must({"ffmpeg", "-hide_banner", "-loglevel", "error",    "-nostdin", "-f",       "lavfi",
        "-i",     graph,          "-c:v",      "libx264",  "-preset",  "veryfast", "-crf",
        "20",     "-g",           "50",        "-pix_fmt", "yuv420p",  "-y",       video.string()});
  const auto raw = dir / "scene.rgb";
  Must({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", video.string(), "-f", "rawvideo", "-pix_fmt",
        "rgb24", "-y", raw.string()});

  Monitor m;
  // The object drawn at pixels 140..180 x 80..120 of the first view.
  Lock l = testing::ObjectLock("obj", {140.0f / kW, 80.0f / kH, 180.0f / kW, 120.0f / kH});
  l.touched = true;
  l.moved = l.removed = true;
  const int64_t start = 1'700'000'000'000;
  m.SetLocks(std::vector<Lock>{l}, start, {});

  std::ifstream in(raw, std::ios::binary);
  const size_t frame_bytes = size_t(kW) * kH * 3;
  std::vector<Event> events;
  int frames = 0, suspended_in_grey = 0, grey_frames = 0;
  for (;; ++frames) {
    base::Bytes buf(frame_bytes);
    if (!in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(frame_bytes))) break;
    const img::RGB pic = *img::RGB::FromPixels(kW, kH, std::move(buf));
    const int64_t t_ms = int64_t(frames) * 1000 / kFps;
    std::vector<Track> tracks;
    // Someone stands at the object from 15 s to 18 s.
    if (t_ms >= 15'000 && t_ms < 18'000) tracks.push_back(testing::Person(3, {0.45f, 0.3f, 0.55f, 0.7f}));
    const UpdateResult r = m.Update(start + t_ms, pic, {}, tracks, false, false);
    events.insert(events.end(), r.events.begin(), r.events.end());
    if (t_ms >= 60'200 && t_ms < 70'000) {
      ++grey_frames;
      suspended_in_grey += m.suspended();
    }
  }
  EXPECT_EQ(frames, kFps * kSeconds);
  int moved = 0, touched = 0, verdicts = 0;
  for (const Event& e : events) {
    if (e.kind == EventKind::kCameraMoved) {
      ++moved;
      EXPECT_GE(e.at_ms - start, 39'500);
      EXPECT_LE(e.at_ms - start, 40'500);
    }
    touched += e.kind == EventKind::kTouched;
    verdicts += e.kind == EventKind::kMoved || e.kind == EventKind::kRemoved;
  }
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(touched, 1);
  EXPECT_EQ(verdicts, 0);
  EXPECT_GT(grey_frames, 0);
  EXPECT_EQ(suspended_in_grey, grey_frames);
}

}  // namespace
}  // namespace tavrel::lock
