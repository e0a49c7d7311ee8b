// Recognition on its own over the kit's store: bring-up with and without a
// vision, the gallery key, the cameras handed to analysis and recording,
// the clean-up and statistics rounds, and the close.
#include "worker/recognition/recognition.h"

#include <gtest/gtest.h>

#include <fstream>

#include "actions/executor.h"
#include "analysis/sink.h"
#include "base/error.h"
#include "base/json.h"
#include "recording/manager.h"
#include "store/events.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "testkit/scoped_env.h"
#include "vision/gallery/store.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/hub/periodic.h"
#include "worker/hub/service_testing.h"
#include "worker/hub/task_group.h"
#include "worker/recorder/recorder.h"
#include "worker/ruleset/rule_service.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

// Takes cameras in place of the pipeline and keeps nothing.
class NullSink final : public analysis::CameraSink {
 public:
  analysis::PushFn Add(const std::string&, const std::string&) override {
    return [](const live::Frame&) {};
  }
  void Remove(const std::string&) override {}
};

class RecordingPublisher final : public analysis::Publisher {
 public:
  void PublishEvent(const json::Json& event) override {
    std::lock_guard lock(mu);
    events.push_back(event);
  }
  std::mutex mu;
  std::vector<json::Json> events;
};

class RecognitionTest : public ServiceKit {
 protected:
  void SetUp() override {
    cfg_.data_dir = Store().Dir();
    cfg_.vision.disabled = true;
    RuleServiceOptions ro;
    ro.store = &Store();
    ro.clock = &clock_;
    rules_ = std::make_unique<RuleService>(std::move(ro));
  }
  void TearDown() override {
    if (r_) r_->Close();
    if (recorder_) recorder_->Stop();
  }

  RecognitionOptions Options() {
    RecognitionOptions o;
    o.store = &Store();
    o.clock = &clock_;
    o.config = &cfg_;
    o.publisher = &published_;
    o.actions = [this]() -> actions::Executor& { return rules_->Actions(); };
    o.rule_secrets = [this]() -> const rules::Secrets& { return rules_->Secrets(); };
    o.reseal_rules = [this] { rules_->ResealRules(); };
    o.source = [](std::string_view, std::string_view) -> std::shared_ptr<live::Stream> {
      throw Error("no camera here");
    };
    o.provider_ready = [this](const std::string& did) { return did != not_ready_; };
    o.recording = [this] { return recorder_ ? recorder_->Manager() : nullptr; };
    o.schedule_stream_probes = [this] { ++probes_; };
    return o;
  }
  Recognition& Open() {
    r_ = std::make_unique<Recognition>(Options());
    return *r_;
  }
  // A recording manager over the kit's store whose rings wait for cameras
  // that never answer.
  void StartRecording() {
    RecorderOptions o;
    o.store = &Store();
    o.clock = &clock_;
    o.data_dir = cfg_.data_dir;
    o.zone = base::Zone::Named("UTC");
    o.zone_name = "UTC";
    o.source = [](std::string_view, std::string_view) -> std::shared_ptr<live::Stream> {
      throw Error("no camera here");
    };
    o.close_playbacks = [] {};
    o.sync_analysis = [] {};
    recorder_ = std::make_unique<Recorder>(std::move(o));
    recorder_->Start();
    ASSERT_NE(recorder_->Manager(), nullptr);
  }
  bool HasEvent(const std::string& id) {
    try {
      store::GetEvent(Store(), id);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::vector<std::string> AnalysedCameras() {
    std::vector<std::string> dids;
    const json::Json status = r_->Service()->Status();
    for (const json::Json& c : status["cameras"]) dids.push_back(c["did"].get<std::string>());
    return dids;
  }

  Config cfg_;
  RecordingPublisher published_;
  std::unique_ptr<RuleService> rules_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Recognition> r_;
  std::string not_ready_ = "102";
  int probes_ = 0;
};

TEST_F(RecognitionTest, VisionRefusalsAreKeptAndLoggedUnlessDisabled) {
  struct Case {
    std::string name;
    std::function<void(Config&, RecognitionOptions&)> set;
    std::string why;
    bool warned;
  };
  const std::string empty_models = (dir_.path() / "no-models").string();
  const std::vector<Case> cases = {
      {"disabled", [](Config& c, RecognitionOptions&) { c.vision.disabled = true; }, "disabled", false},
      {"models missing",
       [&](Config& c, RecognitionOptions&) {
         c.vision.disabled = false;
         c.vision.models_dir = empty_models;
       },
       "models_missing", true},
      {"other failure",
       [](Config& c, RecognitionOptions& o) {
         c.vision.disabled = false;
         o.load_vision = [](const analysis::VisionConfig&) -> std::unique_ptr<analysis::Vision> {
           throw std::runtime_error("boom");
         };
       },
       "runtime_error", true},
  };
  std::filesystem::create_directories(empty_models);
  // The runtime is there: only the models are missing.
  TAVREL_REQUIRE_ORT(lib);
  testkit::ScopedEnv env;
  env.Set("TAVREL_ORT_LIB", lib);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture logs;
    RecognitionOptions o = Options();
    c.set(cfg_, o);
    Recognition r(std::move(o));
    EXPECT_EQ(r.VisionWhy(), c.why);
    EXPECT_EQ(r.vision(), nullptr);
    const auto warned = logs.With({"analysis unavailable: the worker streams without recognition", c.why});
    EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
    // The hub still runs: the service reports why it does not analyse.
    r.StartAnalysis();
    ASSERT_NE(r.Service(), nullptr);
    EXPECT_EQ(r.Service()->Status(), json::Json({{"state", "unavailable"}, {"reason", c.why}}));
    r.Close();
  }
}

TEST_F(RecognitionTest, OpensTheGalleryWithANewKeyAndItsFamilyButNoExtractor) {
  ASSERT_FALSE(std::filesystem::exists(cfg_.data_dir / "gallery.key"));
  Recognition& r = Open();
  EXPECT_TRUE(std::filesystem::exists(cfg_.data_dir / "gallery.key"));
  EXPECT_EQ(Store().GalleryKey().size(), 32u);
  const auto groups = r.Gallery()->ListGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].kind, "family");
  EXPECT_EQ(groups[0].name, "Family");
  // Without a vision nothing can embed a sample.
  const gallery::Person p = r.Gallery()->CreatePerson("Ann", true);
  EXPECT_THROW(r.Gallery()->StartEnrollment(p.id, {}), Error);
}

TEST_F(RecognitionTest, ADamagedGalleryKeyFailsTheStart) {
  std::ofstream(cfg_.data_dir / "gallery.key") << "not a key";
  EXPECT_THROW(Open(), std::exception);
}

TEST_F(RecognitionTest, RetentionDaysReadsOneWholeNumberInRange) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 30},    {"1", 1},      {"3650", 3650}, {"0", 30},   {"3651", 30}, {"-5", 30},
      {"abc", 30}, {"3650 ", 30}, {" 7", 30},     {"1e3", 30}, {"7.5", 30},  {"9223372036854775808", 30},
      {"+7", 30},
  };
  for (const auto& [text, days] : cases) {
    Store().SetMeta("retention_days", text);
    EXPECT_EQ(RetentionDays(Store()), days) << '"' << text << '"';
  }
}

TEST_F(RecognitionTest, SyncHandsTheReadyCamerasToAnalysisAndToRecordingUnlessPaused) {
  PutMiCamera("101", "10.0.0.1", true);
  PutMiCamera("102", "10.0.0.2", true);  // its provider is not ready
  PutMiCamera("103", "10.0.0.3", false);
  PutMiCamera("104", "", true);
  cfg_.analysis_sink = std::make_shared<NullSink>();
  StartRecording();
  Recognition& r = Open();
  r.SyncAnalysis();  // before the service: recording only
  EXPECT_EQ(recorder_->Manager()->Recording(), std::vector<std::string>{"101|hd"});
  r.StartAnalysis();
  EXPECT_EQ(AnalysedCameras(), std::vector<std::string>{"101"});
  not_ready_.clear();
  Store().SetMeta("recording_paused", "TRUE");  // not the word: records on
  r.SyncAnalysis();
  EXPECT_EQ(recorder_->Manager()->Recording(), (std::vector<std::string>{"101|hd", "102|hd"}));
  EXPECT_EQ(AnalysedCameras(), (std::vector<std::string>{"101", "102"}));
  Store().SetMeta("recording_paused", "true");
  r.SyncAnalysis();
  EXPECT_TRUE(recorder_->Manager()->Recording().empty());
  EXPECT_EQ(AnalysedCameras(), (std::vector<std::string>{"101", "102"}));
  EXPECT_EQ(probes_, 4);  // every round queues the stale probes first
}

TEST_F(RecognitionTest, CleanupRemovesExpiredEventsAndWaitsAnHour) {
  Recognition& r = Open();
  Store().SetMeta("retention_days", "2");
  const int64_t now = clock_.NowMs();
  const int64_t day = 86'400'000;
  store::Event old{
      .id = "evt_old", .kind = "person_any", .did = "101", .start_ms = now - 3 * day - 10, .end_ms = now - 3 * day};
  store::Event recent = old;
  recent.id = "evt_recent";
  recent.end_ms = now - day;
  store::PutEvent(Store(), old);
  store::PutEvent(Store(), recent);
  testkit::LogCapture logs;
  EXPECT_EQ(r.CleanupRound(), Recognition::kCleanupEvery);
  EXPECT_THROW(store::GetEvent(Store(), "evt_old"), std::exception);
  EXPECT_NO_THROW(store::GetEvent(Store(), "evt_recent"));
  EXPECT_EQ(logs.With({"expired events removed", "count=1"}).size(), 1u);
  // Nothing left to remove: nothing logged.
  EXPECT_EQ(r.CleanupRound(), Recognition::kCleanupEvery);
  EXPECT_EQ(logs.With({"expired events removed"}).size(), 1u);
}

// The clean-up's job on a timer of its own: the first run a minute after
// the start, the next an hour after the end of each run.
TEST_F(RecognitionTest, CleanupRunsAMinuteAfterTheStartThenHourly) {
  Recognition& r = Open();
  const auto expired = [this](const std::string& id) {
    const int64_t long_ago = clock_.NowMs() - 31 * int64_t{86'400'000};
    store::PutEvent(Store(), {.id = id, .kind = "person_any", .did = "101", .start_ms = long_ago, .end_ms = long_ago});
  };
  const auto gone = [this](const std::string& id) { return testkit::Eventually([&] { return !HasEvent(id); }); };
  expired("evt_1");
  TaskGroup tasks;
  Periodic periodic(clock_, tasks);
  r.ScheduleCleanup(periodic);
  EXPECT_EQ(clock_.WaitForSleepCall(1), Recognition::kFirstCleanup);
  EXPECT_TRUE(HasEvent("evt_1"));
  clock_.Advance(Recognition::kFirstCleanup);
  EXPECT_TRUE(gone("evt_1"));
  EXPECT_EQ(clock_.WaitForSleepCall(2), Recognition::kCleanupEvery);
  expired("evt_2");
  clock_.Advance(Recognition::kCleanupEvery);
  EXPECT_TRUE(gone("evt_2"));
  EXPECT_EQ(clock_.WaitForSleepCall(3), Recognition::kCleanupEvery);
  periodic.Stop();
  tasks.Stop();
  tasks.Join();
}

TEST_F(RecognitionTest, StatisticsAreLoggedOnlyWithACameraManager) {
  const std::vector<std::pair<milliseconds, milliseconds>> periods = {{milliseconds(0), milliseconds(300'000)},
                                                                      {milliseconds(-1), milliseconds(300'000)},
                                                                      {milliseconds(2'000), milliseconds(2'000)}};
  for (const auto& [given, used] : periods) {
    cfg_.stats_every = given;
    Recognition r(Options());
    EXPECT_EQ(r.StatsEvery(), used);
    r.Close();
  }
  testkit::LogCapture logs;
  Recognition& r = Open();
  r.StatsRound();  // no service
  r.StartAnalysis();
  r.StatsRound();  // a service without a manager: the vision is disabled
  EXPECT_TRUE(logs.With({"analysis stats"}).empty());
  r.Close();
  cfg_.analysis_sink = std::make_shared<NullSink>();
  Recognition& s = Open();
  s.StartAnalysis();
  s.StatsRound();
  ASSERT_EQ(logs.With({"analysis stats", "running"}).size(), 1u);
}

TEST_F(RecognitionTest, NamesComeFromTheStoreAndTheGallery) {
  PutMiCamera("101", "10.0.0.1", true);
  Recognition& r = Open();
  EXPECT_EQ(r.CameraName("101"), store::GetCamera(Store(), "101").name);
  store::UpdateCamera(Store(), "101", {.custom_name = std::string("Porch")}, 2);
  EXPECT_EQ(r.CameraName("101"), "Porch");
  EXPECT_EQ(r.CameraName("999"), "");
  const gallery::Person ann = r.Gallery()->CreatePerson("Ann", true);
  EXPECT_EQ(r.PersonName(ann.id), "Ann");
  EXPECT_EQ(r.PersonName("per_missing"), "");
  const gallery::Group staff = r.Gallery()->CreateGroupOf("Staff", "staff", false);
  r.Gallery()->CreateGroupOf("Friends", "custom", true);
  EXPECT_EQ(r.QuietGroups(), std::set<std::string>{staff.id});
}

TEST_F(RecognitionTest, CloseTakesTheStackDownOnce) {
  cfg_.analysis_sink = std::make_shared<NullSink>();
  Recognition& r = Open();
  r.StartAnalysis();
  const auto gallery = r.Gallery();
  ASSERT_NE(r.Service(), nullptr);
  r.Close();
  EXPECT_EQ(r.Service(), nullptr);
  EXPECT_THROW(gallery->ListGroups(), Error);
  r.Close();  // a second close finds nothing to do
  EXPECT_EQ(r.Service(), nullptr);
}

TEST_F(RecognitionTest, TheEnginesTrackReportsGoToTheHook) {
  std::vector<analysis::TrackPath> reports;
  RecognitionOptions o = Options();
  o.on_track = [&](const analysis::TrackPath& p) { reports.push_back(p); };
  r_ = std::make_unique<Recognition>(std::move(o));
  vision::pipeline::Observation obs;
  obs.kind = "track_started";
  obs.camera = "c1";
  obs.time_ns = clock_.NowMs() * 1'000'000;
  obs.track_id = 4;
  obs.cls = "person";
  r_->engine()->Observe(obs);
  obs.kind = "track_ended";
  obs.time_ns += 100'000'000;
  r_->engine()->Observe(obs);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().ended);
  EXPECT_EQ(reports.back().did, "c1");
  EXPECT_EQ(reports.back().track_id, 4u);
}

}  // namespace
}  // namespace tavrel::worker
