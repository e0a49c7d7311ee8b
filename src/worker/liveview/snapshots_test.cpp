// Snapshot and keyframe routes on a worker whose Mi Home camera is a
// scripted connection sending keyframes, with a fake ffmpeg that records
// what it was given.
#include <gtest/gtest.h>

#include "live/media.h"
#include "live/stream.h"
#include "testkit/netns.h"
#include "worker/hub/api_testing.h"
#include "worker/media/ffmpeg_testing.h"
#include "worker/media/picture_reply.h"
#include "worker/sound/alarm_watch.h"
#include "worker/cameras/cameras.h"
#include "worker/sound/audio.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

// One keyframe access unit, length-prefixed as the scripted camera sends it.
const base::Bytes kKeyAu = {0, 0, 0, 2, 0x65, 1};

class SnapshotsTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    mi_->SetReady(true);
    mi_->SetClock(&clock_);
    PutMiCamera("101", "192.168.1.5", true);
    PutMiCamera("102", "192.168.1.6", false);
    mi_->SetDial([this](std::stop_token) -> std::shared_ptr<live::Producer> {
      auto p = VideoProducer();
      std::lock_guard lock(mu_);
      producer_ = p;
      return p;
    });
    // Every keyframe arrives 123 ms after a whole second.
    clock_.Set(1'700'000'005'123);
    feeder_ = std::jthread([this](std::stop_token stop) {
      for (uint32_t ts = 0; !stop.stop_requested(); ts += 9000) {
        if (auto p = Producer(); p && !p->Stopped()) p->Push("video", live::OwnedPacket(kKeyAu, ts));
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  void TearDown() override { feeder_ = {}; }

  std::shared_ptr<live::testing::TestProducer> Producer() {
    std::lock_guard lock(mu_);
    return producer_;
  }

  httpserver::ResponseRecorder Get(const std::string& target) { return Record(*mux_, "GET", target); }

  testing::FakeFFmpeg ffmpeg_{dir_ / "bin", "printf JPEG"};
  std::mutex mu_;
  std::shared_ptr<live::testing::TestProducer> producer_;  // guarded by mu_
  std::jthread feeder_;
};

TEST_F(SnapshotsTest, QueriesAreCheckedStrictly) {
  struct Case {
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {"/v1/cameras/101/snapshot?w=200&w=200", 422, "w is 160 to 3840"},
      {"/v1/cameras/101/snapshot?w=159", 422, "w is 160 to 3840"},
      {"/v1/cameras/101/snapshot?w=3841", 422, "w is 160 to 3840"},
      {"/v1/cameras/101/snapshot?w=12a", 422, "w is 160 to 3840"},
      {"/v1/cameras/101/snapshot?w=", 422, "w is 160 to 3840"},
      {"/v1/cameras/101/snapshot?w=%zz", 422, "w is 160 to 3840"},
      {"/v1/cameras/101/snapshot?w=200&x=1", 422, "only w"},
      {"/v1/cameras/101/snapshot?%zz=1", 422, "only w"},
      {"/v1/cameras/101/snapshot?w=160", 200, ""},
      {"/v1/cameras/101/snapshot?w=3840", 200, ""},
      {"/v1/cameras/101/keyframe?quality=HD", 422, "quality is sd or hd"},
      {"/v1/cameras/101/keyframe?quality=%zz", 422, "quality is sd or hd"},
      {"/v1/cameras/101/keyframe?w=1", 422, "only quality"},
      {"/v1/cameras/101/keyframe?quality=", 200, ""},
      {"/v1/cameras/999/snapshot", 404, "no such camera"},
      {"/v1/cameras/102/snapshot", 404, "no such camera"},
      {"/v1/cameras/999/keyframe", 404, "no such camera"},
      {"/v1/cameras/102/keyframe?quality=hd", 404, "no such camera"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.target);
    EXPECT_EQ(w.status(), c.status) << c.target << ": " << w.body();
    if (!c.message.empty()) {
      EXPECT_EQ(json::Parse(w.body())["error"]["message"], c.message) << c.target;
    }
  }
}

TEST_F(SnapshotsTest, SnapshotDecodesTheKeyframeAndLeavesNoConsumer) {
  auto w = Get("/v1/cameras/101/snapshot?w=160");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "JPEG");
  EXPECT_EQ(w.headers().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.headers().Get("Content-Length"), "4");
  EXPECT_EQ(w.headers().Get("X-Captured-At"), "1700000005123");
  EXPECT_EQ(w.headers().Get("X-Frame-Time"), "1700000005.123");
  EXPECT_EQ(ffmpeg_.Args(),
            "-hide_banner\n-loglevel\nerror\n-f\nh264\n-i\npipe:0\n-frames:v\n1\n-vf\nscale=160:-2\n-f\nimage2\n"
            "-c:v\nmjpeg\n-q:v\n3\npipe:1\n");
  EXPECT_EQ(ffmpeg_.Input(), std::string("\0\0\0\1\x65\1", 6));

  // The snapshot's subscription is gone: the HD stream only keeps warm,
  // and after the warm hold it lets the camera go.
  auto stream = worker_->cameras().Source("101", "hd");
  EXPECT_GT(stream->WarmUntilMs(), 0);
  clock_.Advance(std::chrono::seconds(121));
  EXPECT_TRUE(testkit::WaitUntil([&] { return Producer()->Stopped(); }, std::chrono::seconds(10)));
}

TEST_F(SnapshotsTest, WholeSecondsShowThreeZeros) {
  clock_.Set(1'700'000'006'000);
  auto w = Get("/v1/cameras/101/snapshot");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("X-Frame-Time"), "1700000006.000");
  // No width: no scaling.
  EXPECT_EQ(ffmpeg_.Args().find("scale"), std::string::npos);
}

TEST_F(SnapshotsTest, KeyframeIsTheRawAccessUnit) {
  auto w = Get("/v1/cameras/101/keyframe");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), std::string("\0\0\0\1\x65\1", 6));
  EXPECT_EQ(w.headers().Get("Content-Type"), "video/H264");
  EXPECT_EQ(w.headers().Get("X-Codec"), "H264");
  EXPECT_EQ(w.headers().Get("X-Quality"), "sd");
  EXPECT_EQ(w.headers().Get("X-Captured-At"), "1700000005123");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
}

TEST_F(SnapshotsTest, RunningStreamPrefersHdAndSkipsIdleStreams) {
  EXPECT_EQ(worker_->cameras().RunningStream("101"), nullptr);
  auto sd = worker_->cameras().Source("101", "sd");
  auto sd_sub = sd->Subscribe([](const live::Frame&) {}, false);
  ASSERT_TRUE(testkit::WaitUntil([&] { return sd->Active(); }));
  EXPECT_EQ(worker_->cameras().RunningStream("101"), sd);
  EXPECT_EQ(worker_->cameras().RunningStream("10"), nullptr);  // "10|" is not a prefix of "101|"
  auto hd = worker_->cameras().Source("101", "hd");
  auto hd_sub = hd->Subscribe([](const live::Frame&) {}, false);
  ASSERT_TRUE(testkit::WaitUntil([&] { return hd->Active(); }));
  EXPECT_EQ(worker_->cameras().RunningStream("101"), hd);
  hd_sub.unsubscribe();
  sd_sub.unsubscribe();
}

TEST_F(SnapshotsTest, FailuresCarryTheirCodes) {
  // The camera never answers: no keyframe.
  mi_->SetDial(nullptr);
  auto w = Get("/v1/cameras/101/snapshot");
  EXPECT_EQ(w.status(), 503) << w.body();
  EXPECT_EQ(json::Parse(w.body())["error"]["code"], "camera_offline");
  EXPECT_EQ(json::Parse(w.body())["error"]["message"], "no picture from the camera");
}

TEST_F(SnapshotsTest, MissingAndFailingFFmpeg) {
  struct Case {
    std::optional<std::string> body;  // none: no ffmpeg at all
    int status;
    std::string code;
  } cases[] = {{std::nullopt, 501, "ffmpeg_missing"}, {"exit 1", 500, "internal"}};
  for (const auto& c : cases) {
    std::optional<testing::FakeFFmpeg> failing;
    testkit::ScopedEnv env;
    if (c.body) {
      failing.emplace(dir_ / "failing", *c.body);
    } else {
      env.Set("TAVREL_FFMPEG", std::nullopt);
      env.Set("PATH", (dir_ / "empty").string());
    }
    auto w = Get("/v1/cameras/101/snapshot");
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(json::Parse(w.body())["error"]["code"], c.code);
    EXPECT_EQ(json::Parse(w.body())["error"]["message"], "no picture from the camera");
  }
}

// Alarm listening takes its pictures here, bounded by its own deadline.
TEST_F(SnapshotsTest, AlarmPicturesComeFromTheKeyframeWithinTheirDeadline) {
  auto host = worker_->sound().NewAlarmHost();
  auto jpeg = host->KeyframeJpeg("101", 1280, std::chrono::seconds(4));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(std::string(jpeg->begin(), jpeg->end()), "JPEG");
  EXPECT_NE(ffmpeg_.Args().find("scale=1280:-2"), std::string::npos) << ffmpeg_.Args();

  // A camera that sends no keyframe: nothing, at the deadline and not the
  // keyframe wait's 10 s.
  feeder_ = {};
  worker_->cameras().DropStreams("101");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(host->KeyframeJpeg("101", 1280, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(IntParamTest, ReadsOneDecimalInRange) {
  const auto q = StrictQuery("a=5&b=x&c=1&c=1&d=-3&e=%31%30");
  EXPECT_EQ(IntParam(q, "a", 0, 1, 9), 5);
  EXPECT_EQ(IntParam(q, "none", 7, 1, 9), 7);
  EXPECT_EQ(IntParam(q, "b", 0, 1, 9), std::nullopt);
  EXPECT_EQ(IntParam(q, "c", 0, 1, 9), std::nullopt);
  EXPECT_EQ(IntParam(q, "d", 0, -5, 9), -3);
  EXPECT_EQ(IntParam(q, "e", 0, 1, 10), 10);
  EXPECT_EQ(IntParam(q, "e", 0, 1, 9), std::nullopt);
}

}  // namespace
}  // namespace tavrel::worker
