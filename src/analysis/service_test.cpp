#include "analysis/service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>

#include "analysis/vision_testing.h"
#include "base/json.h"
#include "live/frames_testing.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "vision/pipeline/look_describer.h"
#include "vision/pipeline/pipeline_testing.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::analysis {
namespace {

using namespace std::chrono_literals;
namespace pl = vision::pipeline;
using testkit::Eventually;

// An engine double that records the kinds it is given; Hold keeps its
// delivery task waiting until Open.
class GatedEngine : public pl::Observer {
 public:
  void Observe(pl::Observation o) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    kinds_.push_back(o.kind);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ > 0; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return kinds_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = true;
  std::vector<std::string> kinds_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    env_.Set("TAVREL_ORT_LIB", lib);
    VisionConfig vc;
    vc.models_dir = testing::SharedVisionModels().string();
    vision_ = LoadVision(vc);
  }
  // A service over the real pipeline with scripted decoders and one camera
  // "cam1" whose SD and HD streams are the same scripted camera.
  std::unique_ptr<Service> WithCamera(ServiceConfig cfg = {}) {
    cam_ = std::make_unique<live::testing::ScriptedCamera>(std::vector<std::string>{"H264"});
    cfg.vision = vision_.get();
    cfg.engine = &engine_;
    if (!cfg.decoders) cfg.decoders = [](decode::Config) { return std::make_shared<pl::ScriptedSource>(); };
    cfg.source = [this](const std::string&) { return cam_->stream; };
    cfg.hd_source = [this](const std::string&) { return cam_->stream; };
    auto s = Service::New(std::move(cfg));
    s->Sync({"cam1"});
    return s;
  }
  void FeedKeyframe() {
    static const testkit::TempDir dir;  // removed at exit
    static const live::testing::Clip clip = live::testing::MakeClip(dir.path(), "H264", 160, 96, 5, 5);
    ASSERT_TRUE(cam_->WaitDial(0));
    for (size_t i = 0; i < clip.units.size(); ++i) cam_->Push(clip.units[i], uint32_t(i * 3600));
  }

  testkit::ScopedEnv env_;
  std::unique_ptr<Vision> vision_;
  GatedEngine engine_;
  std::unique_ptr<live::testing::ScriptedCamera> cam_;
};

TEST_F(ServiceTest, WithoutVisionOnlyItsReasonIsReported) {
  auto s = Service::New({});
  EXPECT_FALSE(s->Running());
  EXPECT_EQ(json::Dump(s->Status()), R"({"reason":"disabled","state":"unavailable"})");
  ServiceConfig cfg;
  cfg.unavailable = "ffmpeg_missing";
  EXPECT_EQ(json::Dump(Service::New(cfg)->Status()), R"({"reason":"ffmpeg_missing","state":"unavailable"})");
  s->Sync({"cam1"});  // no manager: nothing happens
  s->Close();
  s->Close();
  ServiceConfig engineless;
  engineless.vision = vision_.get();
  EXPECT_THROW(Service::New(std::move(engineless)), Error);
}

TEST_F(ServiceTest, ReportsTheAnalysisSizeCamerasAndHDUnlessTurnedOff) {
  struct Case {
    std::optional<std::string> hd_faces;
    bool hd;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"off", false}, Case{"OFF", true}, Case{"no", true}}) {
    SCOPED_TRACE(c.hd_faces.value_or("(unset)"));
    env_.Set("TAVREL_HD_FACES", c.hd_faces);
    ServiceConfig cfg;
    cfg.width = 0;
    cfg.height = 720;
    auto s = WithCamera(std::move(cfg));
    FeedKeyframe();
    ASSERT_TRUE(Eventually([&] {
      const json::Json cams = s->Status()["cameras"];
      // The runner reports "running" just after the pipeline took the camera.
      return cams.size() == 1 && cams[0].contains("mode") && cams[0]["state"] == "running";
    })) << s->Status().dump();
    const json::Json st = s->Status();
    EXPECT_EQ(st["state"], "running");
    EXPECT_EQ(st["width"], 640);
    EXPECT_EQ(st["height"], 360);
    EXPECT_GE(st["tasks"].get<int64_t>(), 1);
    EXPECT_EQ(st["provider"], "cpu");
    EXPECT_EQ(st["runtime"], vision_->runtime);
    EXPECT_EQ(st["dropped_observations"], 0);
    EXPECT_TRUE(st.contains("stages") && st.contains("degrade_level") && st.contains("allocated_bytes"));
    const json::Json cam = st["cameras"][0];
    EXPECT_EQ(cam["did"], "cam1");
    EXPECT_EQ(cam["codec"], "H264");
    EXPECT_EQ(cam["state"], "running");
    EXPECT_FALSE(cam.contains("code"));
    EXPECT_EQ(cam.contains("hd"), c.hd) << cam.dump();
    s->Close();
  }
}

TEST_F(ServiceTest, ReportsTheAlertLatencyOnceThereWasAnAlert) {
  AlertLatency latency;
  ServiceConfig cfg;
  cfg.alert_latency = [&] { return latency; };
  auto s = WithCamera(std::move(cfg));
  EXPECT_FALSE(s->Status().contains("alert_latency"));
  latency.alert = {.calls = 2, .p50 = 1'234'567ns, .p95 = 2'000'000ns, .max = 3'000'999ns};
  latency.notify_call = {.calls = 2, .p50 = 500'000ns, .p95 = 700'000ns};
  EXPECT_EQ(
      json::Dump(s->Status()["alert_latency"]),
      R"({"calls":2,"max_ms":3.0,"notify_call_p50_ms":0.5,"notify_call_p95_ms":0.7,"p50_ms":1.234,"p95_ms":2.0})");
}

TEST_F(ServiceTest, TheFullQueueDropsAndCountsAndCloseDrainsIt) {
  auto s = WithCamera();
  ASSERT_NE(s->queue(), nullptr);
  engine_.Hold();
  pl::Observation o;
  o.kind = "track_update";
  o.camera = "cam1";
  s->queue()->Observe(o);  // taken by the delivery task, which the engine holds
  ASSERT_TRUE(engine_.WaitEntered());
  for (int i = 0; i < 1024; ++i) s->queue()->Observe(o);
  EXPECT_EQ(s->Status()["dropped_observations"], 0);
  s->queue()->Observe(o);  // the 1025th waiting
  EXPECT_EQ(s->Status()["dropped_observations"], 1);
  engine_.Open();
  s->Close();
  EXPECT_EQ(engine_.count(), 1025u) << "Close returned before the queue was drained";
}

TEST_F(ServiceTest, HandsThePoseAndTheLookDescriberToThePipeline) {
  VisionConfig vc;
  vc.models_dir = testing::SharedVisionModels().string();
  vc.pose = "off";
  const std::unique_ptr<Vision> poseless = LoadVision(vc);
  std::atomic<bool> on{false};
  const std::function<bool()> look_on = [&] { return on.load(); };
  struct Case {
    const char* name;
    Vision* vision;
    std::function<bool()> look_on;
    bool pose, look;
  };
  for (const Case& c : {Case{"pose and look switch", vision_.get(), look_on, true, true},
                        Case{"no look switch", vision_.get(), nullptr, true, false},
                        Case{"no pose model", poseless.get(), look_on, false, true}}) {
    SCOPED_TRACE(c.name);
    ServiceConfig cfg;
    cfg.vision = c.vision;
    cfg.engine = &engine_;
    cfg.look_on = c.look_on;
    auto s = Service::New(std::move(cfg));
    const pl::Config* pc = s->pipeline_config();
    ASSERT_NE(pc, nullptr);
    ASSERT_EQ(pc->pose != nullptr, c.pose);
    ASSERT_EQ(pc->look != nullptr, c.look);
    EXPECT_EQ(bool(pc->look_on), c.look);
    // Pose-only frames need a pose model: without one they would only spend
    // the look tokens full samples need.
    EXPECT_EQ(pc->look_pose_rate < 0, !c.pose);
    if (c.pose) {
      const img::RGB pic = img::RGB::Black(320, 240);
      const img::Rect box{40, 20, 140, 220};
      EXPECT_EQ(pc->pose->Estimate(base::Deadline(), pic, box).size(), vision::pose::kKeypointCount);
    }
    if (c.look) {
      on = false;
      EXPECT_FALSE(pc->look_on());
      on = true;
      EXPECT_TRUE(pc->look_on()) << "the pipeline does not ask the service's look switch";
    }
  }
}

TEST_F(ServiceTest, TheLookDescriberUsesTheAppearanceModelOnceLoaded) {
  ServiceConfig cfg;
  cfg.vision = vision_.get();
  cfg.engine = &engine_;
  cfg.look_on = [] { return true; };
  auto s = Service::New(std::move(cfg));
  const pl::LookDescriber& look = *s->pipeline_config()->look;
  const img::RGB pic = img::RGB::Black(320, 240);
  const img::Rect box{40, 20, 140, 220};
  EXPECT_EQ(look.Keypoints(pic, box).size(), vision::pose::kKeypointCount) << "not the loaded pose estimator";
  EXPECT_TRUE(look.Describe(pic, 1, box).sample.deep.empty());
  ASSERT_TRUE(vision_->LoadLook());
  EXPECT_FALSE(look.Describe(pic, 2, box).sample.deep.empty()) << "the appearance model loaded later is not used";
}

TEST_F(ServiceTest, WatchForwardsToThePipelineForAnalysedCamerasOnly) {
  std::mutex mu;
  std::shared_ptr<pl::ScriptedSource> sd;  // the camera's SD decoder, once made
  ServiceConfig cfg;
  cfg.decoders = [&](decode::Config dc) {
    auto src = std::make_shared<pl::ScriptedSource>();
    if (dc.pix_fmt != "nv12") {
      std::lock_guard lock(mu);
      sd = src;
    }
    return src;
  };
  auto s = WithCamera(std::move(cfg));
  std::atomic<int> frames{0};
  const auto count = [&](const pl::WatchFrame& f) {
    if (f.camera == "cam1" && f.sd) ++frames;
  };
  // The pipeline may restart the SD decoder: frames go to the latest one.
  const auto decoder = [&] {
    std::lock_guard lock(mu);
    return sd;
  };
  FeedKeyframe();
  ASSERT_TRUE(Eventually([&] { return decoder() != nullptr && decoder()->waits() > 0; }))
      << "the runner did not add the camera";

  try {
    s->Watch("cam2", count);
    ADD_FAILURE() << "Watch accepted a camera that is not analysed";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrNotAnalysed));
    EXPECT_STREQ(e.what(), "analysis: camera not analysed");
  }
  EXPECT_THROW(Service::New({})->Watch("cam1", count), Error) << "a service without pipeline analyses nothing";

  const std::function<void()> stop = s->Watch("cam1", count);
  uint32_t ts = 0;
  const auto feed = [&] { decoder()->Feed(pl::FrameOf(img::RGB::Black(640, 360), 0, ts += 3600, true)); };
  ASSERT_TRUE(Eventually([&] {
    feed();
    return frames.load() > 0;
  })) << "the watcher saw no frame";
  stop();
  stop();  // idempotent
  const int seen = frames.load();
  int taken = 0;
  for (int i = 0; i < 3; ++i) {
    const auto d = decoder();
    const int waits = d->waits();
    feed();
    taken += d->WaitForWaits(waits + 1) ? 1 : 0;
  }
  EXPECT_GT(taken, 0) << "no frame reached the camera after the stop";
  EXPECT_EQ(frames.load(), seen) << "a stopped watcher still saw frames";

  const std::function<void()> late = s->Watch("cam1", count);
  s.reset();
  late();  // after the service is gone
}

TEST(CameraSettingsTest, FollowTheTrackingSettings) {
  auto region = std::shared_ptr<const vision::geom::Region>();
  Tracking off;
  off.enabled = false;
  off.person = off.vehicle = true;
  off.animals = {"dog"};
  off.sensitivity = 0.8;
  off.zones = {{"z1", nullptr}};
  struct Case {
    const char* name;
    std::optional<Tracking> t;
    bool ignore_persons, ignore_vehicles;
    size_t animals;
    double sensitivity;
  };
  Tracking on = off;
  on.enabled = true;
  on.vehicle = false;
  const std::vector<Case> cases = {
      {"none found", std::nullopt, false, false, 0, 0},
      {"disabled", off, true, true, 0, 0.8},
      {"persons only", on, false, true, 1, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackingFn fn = [&](const std::string&) { return std::make_pair(c.t.value_or(Tracking{}), c.t.has_value()); };
    const pl::CameraConfig cc = CameraSettings("cam1", "H265", 640, 360, fn, nullptr);
    EXPECT_EQ(cc.codec, "H265");
    EXPECT_EQ(cc.ignore_persons, c.ignore_persons);
    EXPECT_EQ(cc.ignore_vehicles, c.ignore_vehicles);
    EXPECT_EQ(cc.animals.size(), c.animals);
    EXPECT_EQ(cc.sensitivity, c.sensitivity);
    EXPECT_TRUE(cc.zones.empty()) << "a zone without a region was kept";
  }
}

}  // namespace
}  // namespace tavrel::analysis

namespace tavrel::analysis {
namespace {

// The tracing decision is made once per process, so each row runs in a
// fresh copy of this test program (a death test of the "threadsafe" style
// starts the program again); the child exits 0 when all holds.
TEST(ServiceTracingTest, TracingIsDecidedFromTheEnvironmentAndRefusesFoldersAndLinks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir tmp;
  const std::string file = (tmp.path() / "trace.jsonl").string();
  const std::string target = (tmp.path() / "target").string();
  const std::string link = (tmp.path() / "link").string();
  std::filesystem::create_symlink(target, link);
  struct Case {
    std::string trace, slow;
    bool on;
  };
  const std::vector<Case> cases = {
      {file, "100000000000000000000", true},  // an unreadable threshold keeps 250 ms
      {tmp.path().string(), "", false},       // a folder
      {link, "", false},                      // a symbolic link, even to a file not there yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EXIT(
        {
          setenv("TAVREL_TRACE", c.trace.c_str(), 1);
          setenv("TAVREL_TRACE_SLOW_MS", c.slow.c_str(), 1);
          const std::string lib = vision::runtime::testing::OrtLibrary();
          if (lib.empty()) std::exit(2);
          VisionConfig vc;
          vc.models_dir = testing::SharedVisionModels().string();
          auto vision = LoadVision(vc);
          GatedEngine engine;
          testkit::LogCapture logs;
          ServiceConfig cfg;
          cfg.vision = vision.get();
          cfg.engine = &engine;
          auto s = Service::New(std::move(cfg));
          const bool said = !logs.With({"per-stage tracing on (TAVREL_TRACE)"}).empty();
          struct stat st {};
          const bool made = ::stat(c.trace.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600;
          const bool target_made = std::filesystem::exists(target);
          s->Close();
          std::filesystem::remove_all(tmp.path());  // exit leaves this child's locals standing
          std::exit(said == c.on && made == c.on && !target_made ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tavrel::analysis
