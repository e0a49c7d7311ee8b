// Scenes through real parts: ffmpeg renders a textured view with a
// coloured object, the video is encoded to H.264 and decoded back to RGB by
// ffmpeg, then fed to the monitor frame by frame with scripted tracks and
// detections. One pans the camera and turns the picture grey (night); one
// has a person walk up to the object and touch it, the object moved, taken
// away and put back.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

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

// The lavfi graph rendered, encoded to H.264 and decoded to packed RGB.
std::filesystem::path RenderRgb(const testkit::TempDir& dir, const std::string& graph) {
  const auto video = dir / "scene.mp4";
  Must({"ffmpeg", "-hide_banner", "-loglevel", "error",    "-nostdin", "-f",       "lavfi",
        "-i",     graph,          "-c:v",      "libx264",  "-preset",  "veryfast", "-crf",
        "20",     "-g",           "50",        "-pix_fmt", "yuv420p",  "-y",       video.string()});
  const auto raw = dir / "scene.rgb";
  Must({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", video.string(), "-f", "rawvideo", "-pix_fmt",
        "rgb24", "-y", raw.string()});
  return raw;
}

// The blocky texture of every scene: r, g and b of 10-pixel blocks.
const std::string kTexture =
    "geq="
    "r='40+mod(floor(X/10)*73+floor(Y/10)*151\\,180)':"
    "g='30+mod(floor(X/10)*37+floor(Y/10)*91\\,160)':"
    "b='30+mod(floor(X/10)*19+floor(Y/10)*53\\,120)'";

TEST(MonitorPeerTest, PannedAndDarkenedCameraThroughH264) {
  testkit::TempDir dir;
  // A blocky texture wider than the view, a red object on it, the view cut
  // out of it 26 pixels (8 %) further right from 30 s on, grey from 60 s.
  const std::string graph = "nullsrc=s=" + std::to_string(kW + 32) + "x" + std::to_string(kH) +
                            ":r=" + std::to_string(kFps) + ":d=" + std::to_string(kSeconds) + ",format=gbrp," +
                            kTexture +
                            ","
                            "drawbox=x=140:y=80:w=40:h=40:color=red:t=fill,"
                            "crop=" +
                            std::to_string(kW) + ":" + std::to_string(kH) +
                            ":x='if(gte(t\\,30)\\,26\\,0)':y=0,"
                            "hue=s=0:enable='gte(t\\,60)'";
  const auto raw = RenderRgb(dir, graph);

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

// 320 x 180 at 5 frames a second for 100 s. The object, 100 x 24 pixels of
// three coloured blocks, stands at x 140 until 20 s, 20 pixels (a fifth of
// its width) further right until 60 s, is gone until 90 s, and back home.
constexpr int kClipSeconds = 100;
constexpr int kObjX = 140, kObjY = 120, kObjW = 100, kObjH = 24, kMoveBy = kObjW / 5;

std::string ObjectAt(int x, const std::string& enable) {
  const auto block = [&](int dx, int w, const char* colour) {
    return "drawbox=x=" + std::to_string(x + dx) + ":y=" + std::to_string(kObjY) + ":w=" + std::to_string(w) +
           ":h=" + std::to_string(kObjH) + ":color=" + colour + ":t=fill:enable='" + enable + "'";
  };
  return block(0, 30, "red") + "," + block(30, 40, "yellow") + "," + block(70, 30, "blue");
}

std::string ClipGraph(bool night) {
  std::string g = "nullsrc=s=320x180:r=" + std::to_string(kFps) + ":d=" + std::to_string(kClipSeconds) +
                  ",format=gbrp," + kTexture + "," + ObjectAt(kObjX, "lt(t\\,20)+gte(t\\,90)") + "," +
                  ObjectAt(kObjX + kMoveBy, "gte(t\\,20)*lt(t\\,60)");
  if (night) g += ",hue=s=0";
  return g;
}

Rect Px(double x0, double y0, double x1, double y1) {
  return {float(x0 / kW), float(y0 / kH), float(x1 / kW), float(y1 / kH)};
}

// A person 18 x 72 pixels (1.65 m: 43.6 pixels a metre) whose feet stand
// on the object's bottom line with the box's right side at x.
Rect PersonEndingAt(double x) { return Px(x - 18, kObjY + kObjH - 72, x, kObjY + kObjH); }

// Person 1 walks at 0.5 m/s from 5 s and stands touching the object's left
// side (3 pixels over it, covering 3 %) from 10 s to 13 s. Person 2 stands
// 1.3 m left of the lock box from 50 s to 65 s: near, not within 1 m.
std::vector<Track> ClipTracks(int64_t t_ms) {
  constexpr double kPpm = 72 / 1.65;
  std::vector<Track> out;
  if (t_ms >= 5'000 && t_ms < 13'000) {
    const double walked = std::min(double(t_ms), 10'000.0) / 1000;
    out.push_back(testing::Person(1, PersonEndingAt(kObjX + 3 - (10 - walked) * 0.5 * kPpm)));
  }
  if (t_ms >= 50'000 && t_ms < 65'000) {
    out.push_back(testing::Person(2, PersonEndingAt(kObjX - 1.3 * kPpm)));
  }
  return out;
}

std::vector<Object> ClipDetections(int64_t t_ms) {
  int x = kObjX;
  if (t_ms >= 60'000 && t_ms < 90'000) return {};
  if (t_ms >= 20'000 && t_ms < 60'000) x += kMoveBy;
  return {testing::Detection("suitcase", Px(x, kObjY, x + kObjW, kObjY + kObjH))};
}

TEST(MonitorPeerTest, ApproachedTouchedMovedTakenAndPutBackThroughH264) {
  for (const bool night : {false, true}) {
    SCOPED_TRACE(night ? "night" : "day");
    testkit::TempDir dir;
    const auto raw = RenderRgb(dir, ClipGraph(night));
    Monitor m;
    std::vector<Lock> locks;
    for (const char* cls : {"", "suitcase"}) {
      Lock l = testing::ObjectLock(*cls ? "object" : "appearance", Px(kObjX, kObjY, kObjX + kObjW, kObjY + kObjH), cls);
      l.moved = l.removed = l.touched = true;
      l.near_meters = 1.0f;
      locks.push_back(l);
    }
    const int64_t start = 1'700'000'000'000;
    m.SetLocks(locks, start, {});
    std::ifstream in(raw, std::ios::binary);
    const size_t frame_bytes = size_t(kW) * kH * 3;
    std::map<std::string, std::vector<std::pair<EventKind, int64_t>>> events;
    std::map<std::string, int64_t> back_in_place;  // the last change to "in_place"
    int frames = 0;
    for (;; ++frames) {
      base::Bytes buf(frame_bytes);
      if (!in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(frame_bytes))) break;
      const img::RGB pic = *img::RGB::FromPixels(kW, kH, std::move(buf));
      const int64_t t_ms = int64_t(frames) * 1000 / kFps;
      const UpdateResult r = m.Update(start + t_ms, pic, ClipDetections(t_ms), ClipTracks(t_ms), false, false);
      for (const Event& e : r.events) events[e.lock_id].emplace_back(e.kind, t_ms);
      for (const Status& s : m.Statuses()) {
        if (s.state == State::kInPlace && s.since_ms == start + t_ms) back_in_place[s.lock_id] = t_ms;
      }
    }
    EXPECT_EQ(frames, kFps * kClipSeconds);
    EXPECT_EQ(events.count(""), 0u);  // no camera_moved
    for (const Lock& l : locks) {
      SCOPED_TRACE(l.id);
      const auto& got = events[l.id];
      const std::vector<std::tuple<EventKind, int64_t, int64_t>> want = {
          {EventKind::kApproaching, 6'000, 7'000},  // arrival foreseen 2 s ahead, over three frames
          {EventKind::kTouched, 10'000, 11'500},    // 1 s after contact began
          {EventKind::kMoved, 24'500, 25'500},      // 5 s away
          {EventKind::kRemoved, 69'500, 71'000},    // 10 s missing
      };
      std::string seen;
      for (const auto& [k, t] : got) seen += std::string(EventKindName(k)) + "@" + std::to_string(t) + " ";
      ASSERT_EQ(got.size(), want.size()) << seen;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, std::get<0>(want[i])) << i;
        EXPECT_GE(got[i].second, std::get<1>(want[i])) << EventKindName(got[i].first);
        EXPECT_LE(got[i].second, std::get<2>(want[i])) << EventKindName(got[i].first);
      }
      // Back home at 90 s: three seconds later, without an event.
      EXPECT_GE(back_in_place[l.id], 92'500);
      EXPECT_LE(back_in_place[l.id], 93'500);
      EXPECT_EQ(m.state(l.id)->state, State::kInPlace);
    }
  }
}

}  // namespace
}  // namespace tavrel::lock
