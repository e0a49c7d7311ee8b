#include "worker/sound/alarm_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>

#include "alarmsound/synth.h"
#include "base/files.h"
#include <fmt/format.h>

#include "base/json.h"
#include "live/stream.h"
#include "live/test_helpers.h"
#include "rules/rule_json.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/hub/periodic.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

using alarmsound::ListenState;
using live::testing::TestProducer;
using live::testing::kWaitLimit;

constexpr char kCam[] = "cam1";

live::Media AudioMedia(const std::string& codec, uint32_t rate) {
  live::Codec c = live::Codec::Named(codec);
  c.clock_rate = rate;
  c.channels = 1;
  return live::Media{"audio", live::Direction::kRecvOnly, {c}};
}

// The worker as alarm listening sees it: a real store, a fake clock, test
// streams and a recording executor.
class FakeHost : public AlarmHost {
 public:
  FakeHost() : store_(store::Store::Open(dir_.path() / "data")) {}
  ~FakeHost() override {
    tasks_.Stop();
    tasks_.Join();
    for (auto& [did, s] : streams_) s->Close();
  }

  base::Clock& clock() override { return clock_; }
  store::Store& store() override { return *store_; }
  std::filesystem::path data_dir() override { return dir_.path() / "data"; }
  std::shared_ptr<live::Stream> Source(const std::string& did) override {
    std::lock_guard lock(mu_);
    ++sources_;
    auto it = streams_.find(did);
    if (it == streams_.end()) throw Error("camera offline");
    return it->second;
  }
  bool StreamOnline(const std::string&) override { return online_; }
  std::optional<base::Bytes> KeyframeJpeg(const std::string&, int max_width, std::chrono::milliseconds) override {
    picture_width_ = max_width;
    return jpeg_;
  }
  void Publish(const store::Event& e) override {
    std::lock_guard lock(mu_);
    published_.push_back(e);
  }
  std::vector<std::string> AlertRecipients(const std::string&) override { return {"viewer1"}; }
  std::vector<rules::Result> RunAll(const AlarmRun& run, const std::vector<rules::Action>& actions,
                                    std::chrono::milliseconds deadline, std::stop_token) override {
    std::lock_guard lock(mu_);
    runs_.push_back({run, actions, deadline});
    cv_.notify_all();
    rules::Result ok;
    ok.ok = true;
    return {ok};
  }
  const rules::Secrets* secrets() override { return nullptr; }
  base::Zone zone() override { return base::Zone(); }
  void Start(std::function<void(std::stop_token)> task) override { tasks_.Start(std::move(task)); }

  // A camera row, enabled or not, with a stream whose producer offers medias.
  void AddCamera(const std::string& did, bool enabled, std::vector<live::Media> medias) {
    store::SyncCameras(*store_, {store::Camera{.did = did, .name = "Kitchen " + did}}, 1);
    store::UpdateCamera(*store_, did, store::CameraUpdate{.enabled = enabled}, 1);
    auto stream = live::Stream::New([this, medias](std::stop_token) {
      auto p = std::make_shared<TestProducer>(medias);
      std::lock_guard lock(mu_);
      producers_.push_back(p);
      cv_.notify_all();
      return p;
    });
    std::lock_guard lock(mu_);
    streams_[did] = stream;
  }
  void DropStream(const std::string& did) {
    std::shared_ptr<live::Stream> s;
    {
      std::lock_guard lock(mu_);
      s = streams_[did];
      streams_.erase(did);
    }
    s->Close();
  }
  std::shared_ptr<TestProducer> Producer() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kWaitLimit, [&] { return !producers_.empty(); }));
    return producers_.empty() ? nullptr : producers_.back();
  }
  size_t Producers() {
    std::lock_guard lock(mu_);
    return producers_.size();
  }
  struct Run {
    AlarmRun run;
    std::vector<rules::Action> actions;
    std::chrono::milliseconds deadline;
  };
  std::vector<Run> WaitRuns(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return runs_.size() >= n; });
    return runs_;
  }
  std::vector<Run> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  void WaitTasks() {
    for (int i = 0; i < 500 && tasks_.Running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  testkit::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  std::atomic<bool> online_{true};
  std::optional<base::Bytes> jpeg_ = base::Bytes{0xFF, 0xD8, 0xFF, 0xD9};
  std::atomic<int> picture_width_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<live::Stream>> streams_;
  std::vector<std::shared_ptr<TestProducer>> producers_;
  std::vector<store::Event> published_;
  std::vector<Run> runs_;
  int sources_ = 0;
  TaskGroup tasks_;
};

class AlarmWatchTest : public ::testing::Test {
 protected:
  // Action tasks use the watch: they end before it goes.
  ~AlarmWatchTest() override {
    host.tasks_.Stop();
    host.tasks_.Join();
  }

  ListenState State(const std::string& did = kCam) {
    auto l = watch.ListenerOf(did);
    return l ? l->Status().state : ListenState::kStarting;
  }
  // Pushes the samples as 20 ms L16 packets, each delivered before the
  // clock moves on by 20 ms.
  void Play(const std::vector<int16_t>& pcm) {
    auto l = watch.ListenerOf(kCam);
    ASSERT_TRUE(l);
    std::mutex mu;
    std::condition_variable cv;
    size_t delivered = 0;
    auto cancel = l->AddProbe([&](std::span<const int16_t>, int64_t) {
      std::lock_guard lock(mu);
      ++delivered;
      cv.notify_all();
    });
    auto producer = host.Producer();
    size_t sent = 0;
    for (size_t at = 0; at < pcm.size(); at += 160) {
      std::vector<uint8_t> p;
      for (size_t i = at; i < std::min(pcm.size(), at + 160); ++i)
        p.push_back(uint8_t(uint16_t(pcm[i]) >> 8)), p.push_back(uint8_t(pcm[i]));
      producer->Push("audio", live::OwnedPacket(std::move(p), uint32_t(at)));
      ++sent;
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWaitLimit, [&] { return delivered >= sent; }));
      lock.unlock();
      host.clock_.Advance(std::chrono::milliseconds(20));
    }
    cancel();
  }
  static std::vector<int16_t> Sound(const std::string& kind, int cycles = 3) {
    alarmsound::Alarm a{.kind = kind, .cycles = cycles, .lead_seconds = 0.5};
    auto s = a.Samples();
    std::vector<int16_t> pcm(s.size(), 0);
    alarmsound::Mix(pcm, s, 0, 0);
    return pcm;
  }
  std::vector<store::Event> Events(const std::string& kind) {
    return store::ListEvents(*host.store_, store::EventFilter{.kind = kind, .limit = 100});
  }
  void Listen(bool notify = true) {
    watch.SetSetting(kCam, true, notify);
    watch.Round();
  }

  FakeHost host;
  AlarmWatch watch{host};
};

TEST_F(AlarmWatchTest, SettingsKeepOnlyWhatDiffersFromTheDefault) {
  EXPECT_TRUE(watch.Settings().empty());
  watch.SetSetting(kCam, false, false);
  EXPECT_EQ(host.store_->Meta(kAlarmListeningKey), R"({"cam1":{"enabled":false,"notify":false}})");
  watch.SetSetting(kCam, false, true);
  EXPECT_EQ(host.store_->Meta(kAlarmListeningKey), "{}");
  host.store_->SetMeta(kAlarmListeningKey, "");
  watch.SetSetting(kCam, false, true);
  EXPECT_EQ(host.store_->Meta(kAlarmListeningKey), "");
  host.store_->SetMeta(kAlarmListeningKey, "not json");
  EXPECT_TRUE(watch.Settings().empty());
}

TEST_F(AlarmWatchTest, HearsASmokeAlarmOpensOneEventWithPictureAndActions) {
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  store::PutRule(*host.store_, store::StoredRule{
      .id = "rule_a",
      .definition = R"({"id":"rule_a","enabled":true,"trigger":{"kind":"smoke_alarm"},"actions":[{"kind":"webhook","url":"http://127.0.0.1:9/x"}]})",
      .created_ms = 1});
  store::PutRule(*host.store_, store::StoredRule{
      .id = "rule_b",
      .definition = R"({"id":"rule_b","enabled":true,"trigger":{"kind":"smoke_alarm"},"cameras":["other"],"actions":[{"kind":"webhook","url":"http://127.0.0.1:9/y"}]})",
      .created_ms = 2});
  Listen();
  EXPECT_EQ(State(), ListenState::kStarting);
  const int64_t t0 = host.clock_.NowMs();
  Play(Sound("smoke", 4));
  EXPECT_EQ(State(), ListenState::kListening);
  EXPECT_EQ(watch.HandleHeard(), 3u);  // groups 2, 3 and 4
  auto events = Events("smoke_alarm");
  ASSERT_EQ(events.size(), 1u);
  const store::Event& ev = events[0];
  EXPECT_TRUE(ev.open);
  EXPECT_EQ(ev.label, "t3");
  EXPECT_NEAR(double(ev.start_ms - t0), 500, 40);
  EXPECT_NEAR(double(ev.end_ms - t0), 15000, 40);  // extended by the later groups
  EXPECT_GE(ev.confidence, 0.9f);
  EXPECT_EQ(host.picture_width_, 1280);
  ASSERT_FALSE(ev.snapshot.empty());
  EXPECT_EQ(ev.snapshot.substr(0, 7), "events/");
  EXPECT_EQ(ev.snapshot.substr(ev.snapshot.size() - ev.id.size() - 4), ev.id + ".jpg");
  struct stat st {};
  ASSERT_EQ(stat((host.data_dir() / ev.snapshot).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((host.data_dir() / ev.snapshot).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto last = watch.LastOf(kCam);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->event_id, ev.id);

  auto runs = host.WaitRuns(2);
  host.WaitTasks();
  runs = host.Runs();
  ASSERT_EQ(runs.size(), 2u);  // one built-in push and rule_a; rule_b is for another camera
  EXPECT_EQ(runs[0].run.source, "alarm");
  EXPECT_EQ(runs[0].run.rule_id, "alarm");
  EXPECT_EQ(runs[0].run.push.category, "sound_alarm");
  EXPECT_EQ(runs[0].run.push.level, "critical");
  EXPECT_EQ(runs[0].run.push.text_key, "event.smoke_alarm");
  EXPECT_EQ(runs[0].run.push.text_args, std::vector<std::string>{"Kitchen cam1"});
  EXPECT_EQ(runs[0].run.accounts, std::vector<std::string>{"viewer1"});
  EXPECT_TRUE(runs[0].run.safety);
  ASSERT_EQ(runs[0].actions.size(), 1u);
  EXPECT_EQ(runs[0].actions[0].kind, "notify");
  EXPECT_EQ(runs[0].actions[0].level, "critical");
  EXPECT_TRUE(runs[0].actions[0].snapshot);
  EXPECT_EQ(runs[0].deadline, AlarmWatch::kRunDeadline);
  EXPECT_EQ(runs[1].run.source, "rule");
  EXPECT_EQ(runs[1].run.rule_id, "rule_a");
  EXPECT_EQ(runs[1].run.run_id, ev.id);
  EXPECT_EQ(runs[1].run.vars.at("label"), "t3");
  EXPECT_EQ(store::GetRule(*host.store_, "rule_a").last_fired_ms, runs[1].run.occ.time_ms);
  EXPECT_EQ(store::GetRule(*host.store_, "rule_b").last_fired_ms, 0);

  // 30 s of quiet closes it; the next alarm is a new event with new actions.
  host.clock_.Advance(std::chrono::milliseconds(29'000));
  watch.Round();
  EXPECT_TRUE(Events("smoke_alarm")[0].open);
  host.clock_.Advance(std::chrono::milliseconds(1'000));
  watch.Round();
  EXPECT_FALSE(Events("smoke_alarm")[0].open);
}

TEST_F(AlarmWatchTest, SmokeAndCoAreSeparateEventsAndCoStaysOpenLonger) {
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  Listen();
  Play(Sound("smoke"));
  Play(Sound("co"));
  watch.HandleHeard();
  ASSERT_EQ(Events("smoke_alarm").size(), 1u);
  ASSERT_EQ(Events("co_alarm").size(), 1u);
  EXPECT_EQ(Events("co_alarm")[0].label, "t4");
  host.clock_.Advance(std::chrono::milliseconds(60'000));
  watch.Round();
  EXPECT_FALSE(Events("smoke_alarm")[0].open);
  EXPECT_TRUE(Events("co_alarm")[0].open);
  host.clock_.Advance(std::chrono::milliseconds(30'000));
  watch.Round();
  EXPECT_FALSE(Events("co_alarm")[0].open);
}

TEST_F(AlarmWatchTest, NotifyOffKeepsEventAndRulesButNoPush) {
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  store::PutRule(*host.store_, store::StoredRule{
      .id = "rule_a",
      .definition = R"({"id":"rule_a","enabled":true,"trigger":{"kind":"smoke_alarm"},"actions":[{"kind":"webhook","url":"http://127.0.0.1:9/x"}]})",
      .created_ms = 1});
  Listen(false);
  Play(Sound("smoke"));
  watch.HandleHeard();
  EXPECT_EQ(Events("smoke_alarm").size(), 1u);
  host.WaitRuns(1);
  host.WaitTasks();
  auto runs = host.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].run.source, "rule");
}

TEST_F(AlarmWatchTest, AttachStatesFollowTheStream) {
  struct Case {
    const char* name;
    std::vector<live::Media> medias;
    bool enabled;
    ListenState want;
  };
  live::Media video{"video", live::Direction::kRecvOnly, {live::testing::VideoCodec("H264")}};
  const Case cases[] = {
      {"aac", {AudioMedia("MPEG4-GENERIC", 16000)}, true, ListenState::kUnsupportedCodec},
      {"no audio", {video}, true, ListenState::kNoAudio},
      {"disabled", {AudioMedia("L16", 8000)}, false, ListenState::kUnavailable},
      {"pcm", {AudioMedia("L16", 8000)}, true, ListenState::kStarting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    AlarmWatch w(h);
    h.AddCamera(kCam, c.enabled, c.medias);
    w.SetSetting(kCam, true, true);
    w.Round();
    auto l = w.ListenerOf(kCam);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Status().state, c.want) << alarmsound::ListenStateName(l->Status().state);
  }
}

TEST_F(AlarmWatchTest, NoAudioIsRetriedAfterAMinuteAndAMissingStreamAfterHalf) {
  live::Media video{"video", live::Direction::kRecvOnly, {live::testing::VideoCodec("H264")}};
  host.AddCamera(kCam, true, {video});
  Listen();
  EXPECT_EQ(State(), ListenState::kNoAudio);
  const size_t dials = host.Producers();
  host.clock_.Advance(std::chrono::milliseconds(59'000));
  watch.Round();
  EXPECT_EQ(host.Producers(), dials);
  host.clock_.Advance(std::chrono::milliseconds(1'000));
  watch.Round();
  EXPECT_GT(host.Producers(), dials);

  host.DropStream(kCam);
  host.clock_.Advance(std::chrono::milliseconds(60'000));
  watch.Round();
  EXPECT_EQ(State(), ListenState::kUnavailable);
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  host.clock_.Advance(std::chrono::milliseconds(29'000));
  watch.Round();
  EXPECT_EQ(State(), ListenState::kUnavailable);
  host.clock_.Advance(std::chrono::milliseconds(1'000));
  watch.Round();
  EXPECT_EQ(State(), ListenState::kStarting);
}

TEST_F(AlarmWatchTest, TwentySecondsOfSilenceTellOnlineFromOffline) {
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  Listen();
  Play(std::vector<int16_t>(1600, 0));
  EXPECT_EQ(State(), ListenState::kListening);
  host.clock_.Advance(std::chrono::milliseconds(19'000));
  watch.Round();
  EXPECT_EQ(State(), ListenState::kListening);
  host.clock_.Advance(std::chrono::milliseconds(1'000));
  watch.Round();
  EXPECT_EQ(State(), ListenState::kNoAudio);
  host.online_ = false;
  watch.Round();
  EXPECT_EQ(State(), ListenState::kUnavailable);
  Play(std::vector<int16_t>(160, 0));
  EXPECT_EQ(State(), ListenState::kListening);
}

TEST_F(AlarmWatchTest, TurningListeningOffRemovesTheListenerAndItsTap) {
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  Listen();
  auto producer = host.Producer();
  ASSERT_TRUE(watch.ListenerOf(kCam));
  watch.SetSetting(kCam, false, true);
  watch.Round();
  EXPECT_FALSE(watch.ListenerOf(kCam));
  for (int i = 0; i < 500 && !producer->Stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(producer->Stopped());  // the tap was the stream's last consumer
}

TEST_F(AlarmWatchTest, TheStartUpSweepClosesEveryOpenAlarmEvent) {
  for (int i = 0; i < 1205; ++i)
    store::PutEvent(*host.store_, store::Event{.id = fmt::format("evt_{:016x}", i),
                                               .kind = i % 2 ? "smoke_alarm" : "co_alarm",
                                               .did = kCam,
                                               .start_ms = i,
                                               .end_ms = i,
                                               .open = true});
  store::PutEvent(*host.store_, store::Event{.id = "evt_person", .kind = "person_any", .did = kCam, .open = true});
  watch.CloseStale();
  EXPECT_TRUE(store::ListEvents(*host.store_, {.kind = "smoke_alarm", .open = true, .limit = 10}).empty());
  EXPECT_TRUE(store::ListEvents(*host.store_, {.kind = "co_alarm", .open = true, .limit = 10}).empty());
  EXPECT_TRUE(store::GetEvent(*host.store_, "evt_person").open);
  EXPECT_EQ(store::GetEvent(*host.store_, "evt_0000000000000001").updated_ms, host.clock_.NowMs());
}

TEST_F(AlarmWatchTest, ARuleTestUsesTheTestEventAndNoRow) {
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  rules::Rule rule = rules::Unmarshal(
      R"({"id":"rule_c","enabled":true,"trigger":{"kind":"co_alarm"},"cameras":["cam1"],"actions":[{"kind":"webhook","url":"http://127.0.0.1:9/x"}]})");
  auto results = watch.TestRule(rule, {});
  ASSERT_EQ(results.size(), 1u);
  auto runs = host.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].run.run_id, "evt_test");
  EXPECT_EQ(runs[0].run.occ.label, "t4");
  EXPECT_EQ(runs[0].run.occ.camera, "Kitchen cam1");
  EXPECT_TRUE(runs[0].run.test);
  EXPECT_FALSE(runs[0].run.picture);
  EXPECT_TRUE(runs[0].run.events.empty());
  EXPECT_TRUE(Events("co_alarm").empty());
}

TEST_F(AlarmWatchTest, AKickRunsARoundAtOnceAndStopEndsDetached) {
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  Periodic periodic(host.clock_, host.tasks_);
  watch.Start(periodic);
  host.clock_.WaitForSleepers(1);  // the next round is 5 s away
  host.WaitTasks();                // and the first has ended
  watch.SetSetting(kCam, true, true);
  watch.Kick();
  for (int i = 0; i < 500 && !watch.ListenerOf(kCam); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.ListenerOf(kCam));
  auto producer = host.Producer();
  periodic.Stop();
  watch.Stop();
  EXPECT_FALSE(watch.ListenerOf(kCam));
  watch.Kick();  // a kick after the stop attaches nothing
  host.WaitTasks();
  EXPECT_FALSE(watch.ListenerOf(kCam));
  for (int i = 0; i < 500 && !producer->Stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(producer->Stopped());
}

TEST_F(AlarmWatchTest, AKickOnceTheRunEndedRunsNoRound) {
  host.AddCamera(kCam, true, {AudioMedia("L16", 8000)});
  Periodic periodic(host.clock_, host.tasks_);
  watch.Start(periodic);
  host.clock_.WaitForSleepers(1);
  host.WaitTasks();
  host.tasks_.Stop();  // the run's end
  watch.SetSetting(kCam, true, true);
  watch.Kick();
  host.WaitTasks();
  EXPECT_FALSE(watch.ListenerOf(kCam));
}

}  // namespace
}  // namespace tavrel::worker
