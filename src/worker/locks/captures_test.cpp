#include "worker/locks/captures.h"

#include <gtest/gtest.h>

#include <future>

#include "base/json.h"
#include "live/frames_testing.h"
#include "live/stream.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "worker/cameras/camera_access.h"
#include "worker/locks/captures_testing.h"
#include "worker/media/ffmpeg_runner.h"
#include "worker/media/ffmpeg_testing.h"

namespace tavrel::worker {
namespace {

using live::Frame;
using live::testing::Clip;

constexpr int64_t kT0 = 1'780'000'000'000;
constexpr int64_t kStep = 40;  // 25 pictures a second

Frame Synthetic(bool key, int64_t at_ms, size_t bytes = 8) {
  Frame f;
  f.codec = "H264";
  f.data = std::make_shared<const std::vector<uint8_t>>(bytes, key ? 0x65 : 0x41);
  f.keyframe = key;
  f.received_ms = at_ms;
  return f;
}

std::vector<Frame> FramesOf(const Clip& clip, int64_t first_ms) { return testing::FramesOf(clip, first_ms, kStep); }

// ffmpeg itself on the same bytes: picture n of the group as a JPEG.
std::string Oracle(const testkit::TempDir& dir, const std::vector<Frame>& frames, size_t n) {
  const auto in = dir / "oracle.in";
  {
    std::ofstream out(in, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data->data()), f.size());
  }
  auto r = testkit::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f",
                         frames.front().codec == "H264" ? "h264" : "hevc", "-i", in.string(), "-vf",
                         "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f", "image2", "-c:v", "mjpeg",
                         "-q:v", "3", "pipe:1"});
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

std::string Text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

class CapturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    h264_ = new Clip(live::testing::MakeClip(dir_->path(), "H264", 320, 180, 50, 50));
    h265_ = new Clip(live::testing::MakeClip(dir_->path(), "H265", 320, 180, 50, 50));
    long_ = new Clip(live::testing::MakeClip(dir_->path(), "H264", 320, 180, 600, 600, 0, "testsrc2"));
  }
  static void TearDownTestSuite() {
    delete h264_;
    delete h265_;
    delete long_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_EQ(h264_->units.size(), 50u);
    ASSERT_EQ(h265_->units.size(), 50u);
    ASSERT_EQ(long_->units.size(), 600u);
  }

  static testkit::TempDir* dir_;
  static Clip* h264_;
  static Clip* h265_;
  static Clip* long_;  // one group of 600 pictures
  FFmpegRunner ffmpeg_;
};
testkit::TempDir* CapturesTest::dir_ = nullptr;
Clip* CapturesTest::h264_ = nullptr;
Clip* CapturesTest::h265_ = nullptr;
Clip* CapturesTest::long_ = nullptr;

TEST(CaptureStoreTest, KeepsSixteenFoundOnlyThroughTheirCamera) {
  CaptureStore store;
  auto make = [](const std::string& id, const std::string& did, int64_t expires) {
    auto c = std::make_shared<KeptCapture>();
    c->pic.id = id;
    c->did = did;
    c->expires_ms = expires;
    return c;
  };
  // Sixteen, the one expiring first put in the middle.
  for (int i = 0; i < 16; ++i) {
    store.Put(make("cap_" + std::to_string(i), "101", i == 7 ? kT0 + 1'000 : kT0 + 600'000 + i), kT0);
  }
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(store.Get("101", "cap_" + std::to_string(i), kT0)) << i;
  store.Put(make("cap_16", "101", kT0 + 600'016), kT0);
  EXPECT_FALSE(store.Get("101", "cap_7", kT0));  // the 17th pushed out the first to expire
  EXPECT_TRUE(store.Get("101", "cap_0", kT0));
  EXPECT_TRUE(store.Get("101", "cap_16", kT0));
  EXPECT_FALSE(store.Get("rtsp:door", "cap_16", kT0));  // another camera's path
  // At its end it is still found; a millisecond later it is not, though kept.
  EXPECT_TRUE(store.Get("101", "cap_0", kT0 + 600'000));
  EXPECT_FALSE(store.Get("101", "cap_0", kT0 + 600'001));
  // A later put drops every expired one first.
  store.Put(make("cap_late", "101", kT0 + 1'300'000), kT0 + 700'000);
  for (int i = 0; i <= 16; ++i) EXPECT_FALSE(store.Get("101", "cap_" + std::to_string(i), kT0)) << i;
  EXPECT_TRUE(store.Get("101", "cap_late", kT0 + 700'000));
}

TEST(GopGrabTest, CollectsFromAKeyframeToTheFirstLiveFrame) {
  const int64_t start = kT0;
  GopGrab grab(start);
  grab.Add(Synthetic(false, start - 300));  // no keyframe yet: ignored
  grab.Add(Synthetic(true, start - 200));
  grab.Add(Synthetic(false, start - 160));
  grab.Add(Synthetic(true, start - 120));  // a new group starts here
  grab.Add(Synthetic(false, start - 80));
  grab.Add(Frame{});                      // no data: ignored
  grab.Add(Synthetic(false, start + 5));  // live: complete
  grab.Add(Synthetic(false, start + 40));
  auto frames = grab.Result();
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].received_ms, start - 120);
  EXPECT_EQ((*frames)[2].received_ms, start + 5);
}

TEST(GopGrabTest, AGroupPastItsBoundsStartsOverAtTheNextKeyframe) {
  struct Case {
    const char* what;
    size_t frame_bytes;
    size_t frames;
  } cases[] = {{"600 frames", 8, GopGrab::kMaxFrames}, {"the byte cap", 1 << 20, GopGrab::kMaxBytes >> 20}};
  for (const auto& c : cases) {
    GopGrab grab(kT0);
    grab.Add(Synthetic(true, 1, c.frame_bytes));
    for (size_t i = 1; i < c.frames; ++i) grab.Add(Synthetic(false, 1 + int64_t(i), c.frame_bytes));
    grab.Add(Synthetic(false, kT0 + 1, c.frame_bytes));  // over the bound: all dropped, this one too
    grab.Add(Synthetic(false, kT0 + 2, c.frame_bytes));  // no keyframe since: ignored
    grab.Add(Synthetic(true, kT0 + 3, c.frame_bytes));
    auto frames = grab.Result();
    ASSERT_TRUE(frames) << c.what;
    ASSERT_EQ(frames->size(), 1u) << c.what;
    EXPECT_EQ(frames->front().received_ms, kT0 + 3) << c.what;
  }
}

TEST(GopGrabTest, WaitsOnTheClockForALiveFrameAndIsAbandonedWithout) {
  base::FakeClock clock(kT0);
  {
    GopGrab grab(kT0);
    auto waited = std::async(std::launch::async, [&] { grab.Wait({}, clock, std::chrono::seconds(8)); });
    clock.WaitForSleepers(1);
    grab.Add(Synthetic(true, kT0));  // the first live keyframe of an empty cache
    waited.get();
    auto frames = grab.Result();
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), 1u);
  }
  {
    GopGrab grab(kT0);
    grab.Add(Synthetic(true, kT0 - 100));  // replayed, never completed
    auto waited = std::async(std::launch::async, [&] { grab.Wait({}, clock, std::chrono::seconds(8)); });
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::seconds(8));
    waited.get();
    EXPECT_FALSE(grab.Result());
    grab.Add(Synthetic(true, kT0 + 8'000));  // after the result: ignored
    EXPECT_FALSE(grab.Result());
  }
}

TEST_F(CapturesTest, PicksTheThirdFrameFromTheEndWithItsReceiveTime) {
  struct Case {
    const Clip* clip;
    size_t n;
    size_t picked;
  } cases[] = {{h264_, 50, 47}, {h265_, 50, 47}, {long_, 600, 597}, {h264_, 4, 1}, {h264_, 3, 0}, {h264_, 1, 0}};
  for (const auto& c : cases) {
    auto frames = FramesOf(*c.clip, kT0);
    frames.resize(c.n);
    const int64_t start = frames.back().received_ms;
    KeyframePicture p = GrabbedJPEG({}, ffmpeg_, frames, start);
    ASSERT_EQ(p.status, 0) << c.clip->codec << " " << c.n << " " << p.code;
    EXPECT_EQ(p.captured_ms, frames[c.picked].received_ms) << c.clip->codec << " " << c.n;
    EXPECT_EQ(Text(p.jpeg), Oracle(*dir_, frames, c.picked)) << c.clip->codec << " " << c.n;
    if (c.picked != 0) {
      EXPECT_NE(Text(p.jpeg), Oracle(*dir_, frames, 0));
    }
  }
}

TEST_F(CapturesTest, CameraBytesThatLie) {
  auto good = FramesOf(*h264_, kT0);
  const int64_t fresh = good.back().received_ms;  // the keyframe is 1.96 s old
  auto cut = [](Frame f, size_t keep) {
    f.data = std::make_shared<const std::vector<uint8_t>>(f.data->begin(), f.data->begin() + keep);
    return f;
  };
  // One truncated P-frame: ffmpeg hides the damage and the picked frame comes.
  auto one_cut = good;
  one_cut[47] = cut(one_cut[47], 10);
  KeyframePicture p = GrabbedJPEG({}, ffmpeg_, one_cut, fresh);
  EXPECT_EQ(p.status, 0) << p.code;
  EXPECT_EQ(p.captured_ms, good[47].received_ms);

  // Every P-frame cut to its slice header: nothing to select, the keyframe
  // alone stands in while it is at most 2 s old.
  auto all_cut = good;
  for (size_t i = 1; i < all_cut.size(); ++i) all_cut[i] = cut(all_cut[i], 6);
  p = GrabbedJPEG({}, ffmpeg_, all_cut, fresh);
  ASSERT_EQ(p.status, 0) << p.code;
  EXPECT_EQ(p.captured_ms, good[0].received_ms);
  EXPECT_EQ(Text(p.jpeg), Oracle(*dir_, {good[0]}, 0));
  p = GrabbedJPEG({}, ffmpeg_, all_cut, good[0].received_ms + 2'001);
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.code, "camera_offline");

  // A "keyframe" that is none (no parameter sets, no IDR): nothing decodes.
  std::vector<Frame> no_key(good.begin() + 1, good.end());
  no_key.front().keyframe = true;
  p = GrabbedJPEG({}, ffmpeg_, no_key, fresh);
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.code, "camera_offline");
}

TEST_F(CapturesTest, FFmpegMissingWritingNothingOrTooMuch) {
  const auto frames = FramesOf(*h264_, kT0);
  {
    testkit::ScopedEnv env;
    env.Set("TAVREL_FFMPEG", std::nullopt);
    env.Set("PATH", (dir_->path() / "empty").string());
    KeyframePicture p = GrabbedJPEG({}, ffmpeg_, frames, frames.back().received_ms);
    EXPECT_EQ(p.status, 501);
    EXPECT_EQ(p.code, "ffmpeg_missing");
  }
  struct Case {
    const char* body;
  } cases[] = {{"exit 0"}, {"exit 3"}, {"head -c 34603008 /dev/zero"}};  // 33 MiB: past the runner's cap
  for (const auto& c : cases) {
    testing::FakeFFmpeg fake(dir_->path() / "fake", c.body);
    // The keyframe is too old to stand in: the selected frame's run is the last.
    KeyframePicture p = GrabbedJPEG({}, ffmpeg_, frames, frames.front().received_ms + 2'001);
    EXPECT_EQ(p.status, 503) << c.body;
    EXPECT_EQ(p.code, "camera_offline") << c.body;
    EXPECT_NE(fake.Args().find("select=gte(n\\,47)"), std::string::npos) << fake.Args();
  }
  // The arguments, in order, and the input written while the output is read.
  testing::FakeFFmpeg fake(dir_->path() / "args", "printf JPEG");
  KeyframePicture p = GrabbedJPEG({}, ffmpeg_, frames, frames.back().received_ms);
  EXPECT_EQ(Text(p.jpeg), "JPEG");
  EXPECT_EQ(fake.Args(),
            "-hide_banner\n-loglevel\nerror\n-f\nh264\n-i\npipe:0\n-vf\nselect=gte(n\\,47)\n-frames:v\n1\n-f\n"
            "image2\n-c:v\nmjpeg\n-q:v\n3\npipe:1\n");
  size_t total = 0;
  for (const auto& f : frames) total += f.size();
  EXPECT_EQ(fake.Input().size(), total);
}

// A camera whose running stream is the test's.
class OneStream final : public CameraAccess {
 public:
  explicit OneStream(std::shared_ptr<live::Stream> s) : s_(std::move(s)) {}
  provider::Provider* ProviderOf(std::string_view) const override { return nullptr; }
  std::shared_ptr<live::Stream> Source(std::string_view, std::string_view) override {
    if (!s_) throw Error("camera_offline");
    return s_;
  }
  std::shared_ptr<live::Stream> RunningStream(const std::string&) override { return s_; }
  live::StreamStatus CameraStream(const std::string&) override { return {}; }
  provider::Capabilities CapabilitiesOf(const store::Camera&) override { return {}; }
  std::vector<provider::Camera> EnabledCameras() override { return {}; }

 private:
  std::shared_ptr<live::Stream> s_;
};

TEST_F(CapturesTest, TheStreamReplaysItsGroupWithTheTimesItCameAt) {
  for (const Clip* clip : {h264_, h265_}) {
    base::FakeClock clock(kT0);
    live::testing::ScriptedCamera camera({clip->codec}, {}, clock);
    live::testing::FrameLog seen;
    auto unsubscribe = camera.stream->SubscribeFrames(seen.Fn(), false);
    ASSERT_TRUE(camera.WaitDial(0));
    for (size_t i = 0; i < clip->units.size(); ++i) {
      if (i > 0) clock.Advance(std::chrono::milliseconds(kStep));
      camera.Push(clip->units[i], uint32_t(i * 3600));
      ASSERT_EQ(seen.Wait(i + 1).size(), i + 1);  // stamped before the clock moves on
    }
    const int64_t newest = kT0 + 49 * kStep;
    OneStream cameras(camera.stream);
    KeyframePicture p = LiveFrameJPEG({}, cameras, clock, ffmpeg_, "rtsp:door");
    ASSERT_EQ(p.status, 0) << clip->codec << " " << p.code;
    EXPECT_EQ(p.captured_ms, newest - 2 * kStep) << clip->codec;  // frame 47
    EXPECT_EQ(Text(p.jpeg), Oracle(*dir_, FramesOf(*clip, kT0), 47)) << clip->codec;
    unsubscribe();
  }
}

TEST_F(CapturesTest, WithoutALiveFrameInEightSecondsTheGroupIsNotUsed) {
  // The stream stamps frames on the real clock; the request's clock is
  // later, so every frame it has is older than the request.
  live::testing::ScriptedCamera camera({"H264"});
  live::testing::FrameLog seen;
  auto unsubscribe = camera.stream->SubscribeFrames(seen.Fn(), false);
  ASSERT_TRUE(camera.WaitDial(0));
  for (size_t i = 0; i < 10; ++i) camera.Push(h264_->units[i], uint32_t(i * 3600));
  ASSERT_EQ(seen.Wait(10).size(), 10u);
  base::FakeClock later(base::SystemClock().NowMs() + 3'600'000);
  OneStream cameras(camera.stream);
  auto asked = std::async(std::launch::async, [&] { return LiveFrameJPEG({}, cameras, later, ffmpeg_, "rtsp:door"); });
  later.WaitForSleepers(1);
  later.Advance(std::chrono::milliseconds(7'999));
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // still waiting
  later.Advance(std::chrono::milliseconds(1));
  KeyframePicture p = asked.get();
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.code, "camera_offline");
  unsubscribe();
}

TEST_F(CapturesTest, NoStreamOrACancelledWaitIsOffline) {
  base::FakeClock clock(kT0);
  OneStream none(nullptr);
  KeyframePicture p = LiveFrameJPEG({}, none, clock, ffmpeg_, "rtsp:door");
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.code, "camera_offline");

  live::testing::ScriptedCamera camera({"H264"}, {}, clock);
  OneStream cameras(camera.stream);
  std::stop_source request;
  request.request_stop();  // the viewer went away: no live frame is waited for
  p = LiveFrameJPEG(request.get_token(), cameras, clock, ffmpeg_, "rtsp:door");
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.code, "camera_offline");
}

TEST(CaptureJsonTest, ShowsTheCaptureAndItsDetections) {
  KeptCapture c;
  c.pic.id = "cap_0123456789abcdef";
  c.pic.at_ms = kT0;
  c.pic.ref = std::make_shared<const img::RGB>(img::RGB::Black(16, 16));  // all black: a night picture
  c.did = "rtsp:door";
  c.width = 1920;
  c.height = 1080;
  c.expires_ms = kT0 + 600'000;
  c.det.available = true;
  c.det.lighting = "";
  c.det.items.push_back({"det_000000000001", "car", "vehicle", 0.5f, {0.25f, 0.5f, 0.125f, 0.25f}});
  EXPECT_EQ(json::Dump(CaptureJson(c)),
            R"({"capture_id":"cap_0123456789abcdef","did":"rtsp:door","taken_ms":1780000000000,"width":1920,)"
            R"("height":1080,"lighting":"night","picture_url":"/v1/cameras/rtsp:door/capture/cap_0123456789abcdef",)"
            R"("expires_ms":1780000600000,"detections":{"available":true,"items":[{"box":{"h":0.25,"w":0.125,)"
            R"("x":0.25,"y":0.5},"class":"car","confidence":0.5,"id":"det_000000000001","kind":"vehicle"}]}})");
  c.det = {};
  EXPECT_EQ(CaptureJson(c)["detections"].dump(), R"({"available":false,"items":[]})");
}

}  // namespace
}  // namespace tavrel::worker
