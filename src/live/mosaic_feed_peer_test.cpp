// Cell feeds with the real decoder (ffmpeg) on a real Stream fed by a
// scripted camera with ffmpeg-made H.264.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "live/frames_testing.h"
#include "live/mosaic_hub.h"
#include "testkit/tempdir.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

// ffmpeg processes that are children of this test.
int FfmpegChildren() {
  int n = 0;
  DIR* proc = opendir("/proc");
  for (dirent* e; proc && (e = readdir(proc));) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && comm == "(ffmpeg)" && ppid == getpid()) ++n;
  }
  if (proc) closedir(proc);
  return n;
}

template <class F>
bool Within(std::chrono::seconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A camera that plays clips in a loop at 15 pictures a second.
class Camera {
 public:
  Camera() = default;
  ~Camera() { StopPlaying(); }
  void Play(testing::Clip clip) {  // a copy: the test's clip may go first
    StopPlaying();
    player_ = std::jthread([this, clip = std::move(clip)](std::stop_token stop) {
      if (!cam.WaitDial(0)) return;
      for (size_t i = 0; !stop.stop_requested(); ++i) {
        cam.Push(clip.units[i % clip.units.size()], ts_ += 6000);
        std::this_thread::sleep_for(66ms);
      }
    });
  }
  void StopPlaying() {
    if (player_.joinable()) {
      player_.request_stop();
      player_.join();
    }
  }
  StreamSource Source() {
    return [this](std::string_view, std::string_view quality) {
      EXPECT_EQ(quality, "sd");
      return cam.stream;
    };
  }
  testing::ScriptedCamera cam{{"H264"}};

 private:
  uint32_t ts_ = 0;
  std::jthread player_;
};

bool LiveAt(const std::shared_ptr<CellFeed>& f, int w, int h) {
  auto v = f->Latest(base::SystemClock().NowMs());
  return v.state == "live" && v.pic && v.pic->w == w && v.pic->h == h;
}

class MosaicFeedPeerTest : public ::testing::Test {
 protected:
  testing::Clip Clip(int w, int h) {
    auto c = testing::MakeClip(dir.path(), "H264", w, h, 30, 15);
    EXPECT_FALSE(c.units.empty()) << "ffmpeg made no clip";
    return c;
  }
  testkit::TempDir dir;
  Camera camera;
  MosaicHub hub;
};

TEST_F(MosaicFeedPeerTest, OneDecoderPerSizeAndLabelEndingWithTheLastRelease) {
  const auto clip = Clip(640, 360);
  ASSERT_FALSE(clip.units.empty());
  auto a = hub.Acquire("owner", "cam1", 320, 240, camera.Source());
  auto b = hub.Acquire("owner", "cam1", 320, 240, camera.Source());
  auto c = hub.Acquire("owner", "cam1", 640, 360, camera.Source());
  auto d = hub.Acquire("viewer:s1", "cam1", 320, 240, camera.Source());
  ASSERT_EQ(a, b);
  camera.Play(clip);
  EXPECT_TRUE(Within(20s, [&] { return LiveAt(a, 428, 240); }));
  EXPECT_TRUE(Within(20s, [&] { return LiveAt(c, 640, 360); }));
  EXPECT_TRUE(Within(20s, [&] { return LiveAt(d, 428, 240); }));
  EXPECT_EQ(FfmpegChildren(), 3);
  const uint64_t seq = a->Latest(0).seq;
  EXPECT_TRUE(Within(10s, [&] { return a->Latest(0).seq > seq + 5; }));  // pictures keep coming
  hub.Release(a);
  EXPECT_EQ(FfmpegChildren(), 3);  // b still holds it
  for (auto& f : {b, c, d}) hub.Release(f);
  EXPECT_TRUE(Within(10s, [] { return FfmpegChildren() == 0; })) << FfmpegChildren();
}

TEST_F(MosaicFeedPeerTest, ANewSizeAtAKeyframeReplacesTheDecoder) {
  const auto wide = Clip(1280, 720), square = Clip(640, 480);
  ASSERT_FALSE(wide.units.empty());
  ASSERT_FALSE(square.units.empty());
  auto f = hub.Acquire("owner", "cam1", 400, 300, camera.Source());
  camera.Play(wide);
  ASSERT_TRUE(Within(20s, [&] { return LiveAt(f, 534, 300); }));
  camera.Play(square);
  EXPECT_TRUE(Within(20s, [&] { return LiveAt(f, 400, 300); }));
  EXPECT_TRUE(Within(10s, [] { return FfmpegChildren() == 1; })) << FfmpegChildren();
  hub.Release(f);
}

TEST_F(MosaicFeedPeerTest, AnAbsurdPictureSizeIsADecoderFailure) {
  const auto thin = Clip(4096, 16);
  ASSERT_FALSE(thin.units.empty());
  auto f = hub.Acquire("owner", "cam1", 960, 540, camera.Source());
  camera.Play(thin);
  EXPECT_TRUE(Within(20s, [&] {
    auto v = f->Latest(0);
    return v.state == "offline" && v.code == "decoder";
  }));
  EXPECT_EQ(FfmpegChildren(), 0);
  hub.Release(f);
}

TEST_F(MosaicFeedPeerTest, HeldPicturesStayIntactWhileDecodersCycle) {
  const auto clip = Clip(640, 360);
  ASSERT_FALSE(clip.units.empty());
  auto f = hub.Acquire("owner", "cam1", 320, 240, camera.Source());
  camera.Play(clip);
  ASSERT_TRUE(Within(20s, [&] { return LiveAt(f, 428, 240); }));
  // Copy pictures while the decoder goes on: a held picture's bytes must
  // not change under the copy (they would if its buffer were reused).
  int torn = 0, copies = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    auto pic = f->Latest(0).pic;
    if (!pic) continue;
    std::vector<uint8_t> first(pic->y.begin(), pic->y.end());
    std::this_thread::sleep_for(30ms);  // two pictures later at 15 a second
    torn += !std::equal(first.begin(), first.end(), pic->y.begin());
    ++copies;
  }
  EXPECT_GT(copies, 20);
  EXPECT_EQ(torn, 0);
  hub.Release(f);
}

}  // namespace
}  // namespace tavrel::live
