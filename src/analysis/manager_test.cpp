#include "analysis/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>

#include "base/error.h"
#include "live/frames_testing.h"
#include "live/rtc_errors.h"
#include "testkit/eventually.h"
#include "testkit/tempdir.h"

namespace tavrel::analysis {
namespace {

using live::testing::Clip;
using live::testing::kWaitLimit;
using live::testing::ScriptedCamera;
using namespace std::chrono_literals;
using testkit::Eventually;

// A sink that records what the manager does to it.
class RecordingSink : public CameraSink {
 public:
  struct Pushed {
    std::string codec;
    bool keyframe = false;
    const void* data = nullptr;
  };

  PushFn Add(const std::string& did, const std::string& codec) override {
    std::lock_guard lock(mu_);
    events_.push_back("add " + did + " " + codec);
    if (refuse_ > 0) {
      --refuse_;
      throw Error("pipeline: refused");
    }
    return [this](const live::Frame& f) {
      std::lock_guard lock(mu_);
      pushed_.push_back({f.codec, f.keyframe, f.data.get()});
    };
  }
  void Remove(const std::string& did) override { Event("remove " + did); }
  bool TakesHD() const override { return hd_; }
  void PushHD(const std::string&, const live::Frame&) override { hd_frames_.fetch_add(1); }
  void ReleaseHD(const std::string& did) override { Event("release " + did); }
  void SetHDDemand(HDDemandFn fn) override { demand = std::move(fn); }
  void SetReopen(ReopenFn fn) override { reopen = std::move(fn); }

  void Event(const std::string& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Pushed> pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  void Refuse(int n) {
    std::lock_guard lock(mu_);
    refuse_ = n;
  }

  bool hd_ = false;
  std::atomic<int> hd_frames_{0};
  HDDemandFn demand;
  ReopenFn reopen;

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<Pushed> pushed_;
  int refuse_ = 0;
};

// Clips made once for the file: H.264 and H.265, a keyframe every 5 frames.
const Clip& H264() {
  static const testkit::TempDir dir;  // removed at exit
  static const Clip clip = live::testing::MakeClip(dir.path(), "H264", 160, 96, 15, 5);
  return clip;
}
const Clip& H265() {
  static const testkit::TempDir dir;  // removed at exit
  static const Clip clip = live::testing::MakeClip(dir.path(), "H265", 160, 96, 10, 5);
  return clip;
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerConfig Config() {
    ManagerConfig cfg;
    cfg.source = [this](const std::string& did) -> std::shared_ptr<live::Stream> {
      std::lock_guard lock(mu_);
      ++dials_[did];
      auto it = cams_.find(did);
      if (it == cams_.end()) throw live::StreamError("camera_not_found", "no such camera");
      return it->second->stream;
    };
    cfg.sink = sink_;
    cfg.clock = &clock_;
    cfg.stopped = [this](const std::string& did) { sink_->Event("stopped " + did); };
    return cfg;
  }
  ScriptedCamera& Camera(const std::string& did, std::vector<std::string> codecs = {"H264"}) {
    std::lock_guard lock(mu_);
    auto& cam = cams_[did];
    cam = std::make_unique<ScriptedCamera>(std::move(codecs));
    return *cam;
  }
  int Dials(const std::string& did) {
    std::lock_guard lock(mu_);
    return dials_[did];
  }
  CameraStatus StatusOf(const Manager& m, const std::string& did) {
    for (const CameraStatus& s : m.Status())
      if (s.did == did) return s;
    return {};
  }
  static void Feed(ScriptedCamera& cam, const Clip& clip, size_t from, size_t to, uint32_t ts0 = 0) {
    for (size_t i = from; i < to; ++i) cam.Push(clip.units[i], ts0 + uint32_t(i) * 3600);
  }

  base::FakeClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ScriptedCamera>> cams_;
  std::map<std::string, int> dials_;
};

TEST_F(ManagerTest, RetriesWithTheBackoffSequence) {
  Manager m(Config());
  m.Sync({"gone"});
  const std::vector<int64_t> want = {5000, 5000, 5000, 30000, 30000, 30000, 30000, 30000, 30000, 30000, 120000, 120000};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(clock_.WaitForSleepCall(int(i) + 1).count(), want[i]) << "sleep " << i + 1;
    EXPECT_EQ(Dials("gone"), int(i) + 1);
    clock_.Advance(Millis(want[i]));
  }
  // The attempt after the last wait has failed once its back-off begins.
  clock_.WaitForSleepCall(int(want.size()) + 1);
  const CameraStatus s = StatusOf(m, "gone");
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.code, "camera_not_found");  // the stream error's own code
}

TEST_F(ManagerTest, StallIsMeasuredFromTheSubscription) {
  for (const auto& [stall, tick] : std::vector<std::pair<Millis, Millis>>{{2000ms, 500ms}, {0ms, 1000ms}}) {
    SCOPED_TRACE(stall.count());
    base::FakeClock clock;
    ManagerConfig cfg = Config();
    cfg.clock = &clock;
    cfg.stall_after = stall;
    Camera("quiet");  // subscribes, never sends a frame
    const int dials = Dials("quiet");
    Manager m(cfg);
    m.Sync({"quiet"});
    const int ticks = int((stall.count() ? stall : 20000ms) / tick) + 1;  // checks at 0 .. stall are no stall
    for (int i = 1; i <= ticks; ++i) {
      ASSERT_EQ(clock.WaitForSleepCall(i), tick) << "tick " << i;
      clock.Advance(tick);
    }
    EXPECT_EQ(clock.WaitForSleepCall(ticks + 1), 5000ms) << "a stall waits Backoff(0)";
    EXPECT_EQ(StatusOf(m, "quiet").state, "stalled");
    EXPECT_EQ(Dials("quiet"), dials + 1);
    m.Close();
  }
}

TEST_F(ManagerTest, FramesStartAtAKeyframeAndAreNeverCopied) {
  ASSERT_EQ(H264().units.size(), 15u);
  ScriptedCamera& cam = Camera("cam1");
  // What a bare subscriber of the same stream gets: the sink must see the
  // same buffers, not copies.
  std::mutex seen_mu;
  std::set<const void*> seen;
  Manager m(Config());
  m.Sync({"cam1"});
  ASSERT_TRUE(cam.WaitDial(0));
  auto bare = cam.stream->SubscribeFrames(
      [&](const live::Frame& f) {
        std::lock_guard lock(seen_mu);
        seen.insert(f.data.get());
      },
      false);
  clock_.WaitForSleepers(1);  // subscribed: the runner watches on the clock
  Feed(cam, H264(), 1, 5);    // no keyframe yet
  Feed(cam, H264(), 5, 15);
  ASSERT_TRUE(Eventually([&] { return sink_->pushed().size() == 10; })) << sink_->pushed().size();
  const auto pushed = sink_->pushed();
  EXPECT_TRUE(pushed[0].keyframe);
  EXPECT_EQ(sink_->events(), std::vector<std::string>{"add cam1 H264"});
  CameraStatus s = StatusOf(m, "cam1");
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.codec, "H264");
  EXPECT_EQ(s.frames, 14u) << "frames before the keyframe are counted";
  {
    std::lock_guard lock(seen_mu);
    for (const auto& p : pushed) EXPECT_EQ(seen.count(p.data), 1u) << "a frame was copied";
  }
  bare();
  m.Close();
  EXPECT_EQ(sink_->events(), (std::vector<std::string>{"add cam1 H264", "remove cam1", "stopped cam1"}));
}

// A codec change inside one subscription (the stream's own hub keeps one
// codec per connection, so the handler is driven directly).
TEST_F(ManagerTest, ACodecChangeReaddsTheCameraWithoutStopped) {
  Camera("cam1");  // a quiet subscription
  RunnerEnv env;
  env.source = Config().source;
  env.sink = sink_;
  env.stopped = std::make_shared<StoppedGate>([this](const std::string& did) { sink_->Event("stopped " + did); });
  env.clock = &clock_;
  env.stall_after = 20s;
  env.backoff = &Manager::DefaultBackoff;
  auto r = std::make_shared<Runner>("cam1", std::make_shared<const RunnerEnv>(std::move(env)));
  r->Start();
  ASSERT_TRUE(Eventually([&] { return clock_.SleepCalls() > 0; }));  // subscribed and watching
  auto frame = [](const std::string& codec, bool key) {
    return live::Frame{codec, std::make_shared<const std::vector<uint8_t>>(4, 0), 0, key};
  };
  r->OnFrame(frame("H264", false));  // before any keyframe: counted, dropped
  r->OnFrame(frame("H264", true));
  ASSERT_TRUE(Eventually([&] { return sink_->pushed().size() == 1; }));
  r->OnFrame(frame("H264", false));
  r->OnFrame(frame("H265", false));  // the codec changed: nothing until a keyframe
  r->OnFrame(frame("H265", true));
  r->OnFrame(frame("H265", false));
  ASSERT_TRUE(Eventually([&] { return sink_->pushed().size() == 4; })) << sink_->pushed().size();
  const auto pushed = sink_->pushed();
  EXPECT_EQ(pushed[2].codec, "H265");
  EXPECT_TRUE(pushed[2].keyframe);
  EXPECT_EQ(pushed[3].codec, "H265");
  EXPECT_EQ(sink_->events(), (std::vector<std::string>{"add cam1 H264", "remove cam1", "add cam1 H265"}));
  const CameraStatus s = r->Status();
  EXPECT_EQ(s.frames, 6u);
  EXPECT_EQ(s.codec, "H265");
  EXPECT_TRUE(r->Stop(Manager::kStopLimit));
  EXPECT_EQ(sink_->events().back(), "stopped cam1");
}

TEST_F(ManagerTest, ARefusedCameraIsTriedAgainAtTheNextKeyframe) {
  ScriptedCamera& cam = Camera("cam1");
  sink_->Refuse(1);
  Manager m(Config());
  m.Sync({"cam1"});
  ASSERT_TRUE(cam.WaitDial(0));
  clock_.WaitForSleepers(1);  // subscribed: the runner watches on the clock
  Feed(cam, H264(), 0, 5);
  ASSERT_TRUE(Eventually([&] { return sink_->events().size() == 1; }));
  Feed(cam, H264(), 5, 15);
  ASSERT_TRUE(Eventually([&] { return sink_->pushed().size() == 10; })) << sink_->pushed().size();
  EXPECT_EQ(sink_->events(), (std::vector<std::string>{"add cam1 H264", "add cam1 H264"}));
  EXPECT_EQ(Dials("cam1"), 1) << "a refusal is no stream failure";
}

TEST_F(ManagerTest, AReopenSubscribesAgainAtOnce) {
  ScriptedCamera& cam = Camera("cam1");
  Manager m(Config());
  m.Sync({"cam1"});
  ASSERT_TRUE(cam.WaitDial(0));
  clock_.WaitForSleepers(1);  // subscribed: the runner watches on the clock
  Feed(cam, H264(), 0, 5);
  ASSERT_TRUE(Eventually([&] { return sink_->pushed().size() == 5; }));
  ASSERT_TRUE(sink_->reopen);
  sink_->reopen("other", "ignored");
  sink_->reopen("cam1", "frames keep coming late");
  // The runner was the stream's only subscriber: it dials again, at once
  // (no clock time passes), and the camera comes back with its frames (a
  // group of pictures at a time until the new connection carries them).
  ASSERT_TRUE(cam.WaitDial(1));
  ASSERT_TRUE(Eventually([&] {
    Feed(cam, H264(), 0, 5);
    return testkit::Eventually([&] { return sink_->events().size() == 4; }, 100ms);
  })) << ::testing::PrintToString(sink_->events());
  EXPECT_EQ(sink_->events(),
            (std::vector<std::string>{"add cam1 H264", "remove cam1", "stopped cam1", "add cam1 H264"}));
  const CameraStatus s = StatusOf(m, "cam1");
  EXPECT_EQ(s.reopens, 1u);
  EXPECT_EQ(s.reopen_reason, "frames keep coming late");
  for (int i = 1; i <= clock_.SleepCalls(); ++i) EXPECT_NE(clock_.WaitForSleepCall(i), 5000ms) << "a reopen waited";
}

TEST_F(ManagerTest, SyncRestartAndClose) {
  ManagerConfig cfg = Config();
  cfg.backoff = [](int) { return Millis(3'600'000); };
  Manager m(cfg);
  m.Sync({"b", "a", "a"});
  ASSERT_TRUE(Eventually([&] { return Dials("a") == 1 && Dials("b") == 1; }));
  auto st = m.Status();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].did, "a");
  EXPECT_EQ(st[1].did, "b");
  EXPECT_FALSE(st[0].hd) << "no HD source, no HD entry";
  m.Restart("zz");
  m.Restart("a");
  ASSERT_TRUE(Eventually([&] { return Dials("a") == 2; }));
  EXPECT_EQ(Dials("b"), 1) << "Restart touched another runner";
  m.Sync({"b"});
  ASSERT_EQ(m.Status().size(), 1u);
  m.Close();
  m.Close();
  m.Sync({"a", "b"});
  EXPECT_TRUE(m.Status().empty());
}

TEST_F(ManagerTest, HDFollowsTheWishWithGraceAndRetries) {
  sink_->hd_ = true;
  ScriptedCamera& hd = Camera("hd");
  std::atomic<int> hd_calls{0};
  std::atomic<bool> hd_fails{true};
  ManagerConfig cfg = Config();
  cfg.backoff = [](int) { return Millis(3'600'000); };
  cfg.hd_source = [&](const std::string&) -> std::shared_ptr<live::Stream> {
    hd_calls.fetch_add(1);
    if (hd_fails.load()) throw Error("HD stream down");
    return hd.stream;
  };
  Manager m(cfg);
  m.Sync({"cam1"});  // its SD stream fails and waits an hour
  ASSERT_TRUE(sink_->demand);
  ASSERT_TRUE(StatusOf(m, "cam1").hd);
  EXPECT_FALSE(StatusOf(m, "cam1").hd->subscribed);

  sink_->demand("cam1", true);
  ASSERT_TRUE(Eventually([&] { return hd_calls.load() == 1; }));
  hd_fails = false;
  clock_.Advance(4900ms);
  EXPECT_FALSE(StatusOf(m, "cam1").hd->subscribed);
  clock_.Advance(100ms);  // the 5 s retry
  ASSERT_TRUE(Eventually([&] { return StatusOf(m, "cam1").hd->subscribed; }));
  EXPECT_EQ(StatusOf(m, "cam1").hd->subscriptions, 1u);
  EXPECT_DOUBLE_EQ(StatusOf(m, "cam1").hd->subscribe_ms, 5000.0) << "latency from the wish";
  Feed(hd, H264(), 0, 3);
  ASSERT_TRUE(Eventually([&] { return sink_->hd_frames_.load() == 3; }));
  EXPECT_EQ(StatusOf(m, "cam1").hd->frames, 3u);

  // Each wish is seen by the HD task before time moves on: it sleeps again.
  auto wish = [&](bool want) {
    const int calls = clock_.SleepCalls();
    sink_->demand("cam1", want);
    ASSERT_TRUE(Eventually([&] { return clock_.SleepCalls() > calls; }));
  };
  wish(false);
  clock_.Advance(20s);
  wish(true);  // back before the grace ran out
  wish(false);
  clock_.Advance(20s);  // 40 s after the first off, 20 s after the second
  EXPECT_TRUE(StatusOf(m, "cam1").hd->subscribed);
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return !StatusOf(m, "cam1").hd->subscribed; }));
  const auto ev = sink_->events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "release cam1"), 1);
  EXPECT_EQ(StatusOf(m, "cam1").hd->subscriptions, 1u);
}

}  // namespace
}  // namespace tavrel::analysis

namespace tavrel::analysis {
namespace {

// A sink whose Remove waits until the test lets it: a runner that cannot
// stop in time.
class StuckSink : public RecordingSink {
 public:
  void Remove(const std::string& did) override {
    entered = true;
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return go_; });
    RecordingSink::Remove(did);
  }
  void Let() {
    std::lock_guard lock(m_);
    go_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> entered{false};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool go_ = false;
};

TEST_F(ManagerTest, ARunnerGivenUpOnKeepsItsSinkAndStaysAwayFromTheEngine) {
  auto stuck = std::make_shared<StuckSink>();
  std::weak_ptr<StuckSink> weak = stuck;
  std::atomic<int> stopped_calls{0};
  ScriptedCamera& cam = Camera("cam1");
  {
    ManagerConfig cfg = Config();
    cfg.sink = stuck;
    cfg.stopped = [&](const std::string&) { stopped_calls.fetch_add(1); };
    Manager m(std::move(cfg));
    m.Sync({"cam1"});
    ASSERT_TRUE(cam.WaitDial(0));
    Feed(cam, H264(), 0, 5);
    ASSERT_TRUE(Eventually([&] { return stuck->pushed().size() == 5; }));
    std::thread closer([&] { m.Close(); });
    ASSERT_TRUE(Eventually([&] { return stuck->entered.load(); }));
    clock_.WaitForSleepers(1);  // the stop limit's wait (the runner's task is stuck, not sleeping)
    clock_.Advance(Manager::kStopLimit);
    closer.join();  // gave up on the runner
  }
  stuck.reset();
  ASSERT_FALSE(weak.expired()) << "the abandoned runner lost its sink";
  weak.lock()->Let();
  ASSERT_TRUE(Eventually([&] { return weak.expired(); })) << "the runner never ended";
  EXPECT_EQ(stopped_calls.load(), 0) << "an abandoned runner reached the engine after Close";
}

}  // namespace
}  // namespace tavrel::analysis
