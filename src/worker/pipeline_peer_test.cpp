// The vision pipeline end to end, the test playing the analysis service: an
// in-process worker dials the scene camera (gst-rtsp-server in a network
// namespace of its own) added through the API; its SD stream feeds a
// camera of the pipeline through Push, and its HD stream feeds PushHD while
// the camera wants HD; the scene's colour-keyed detector runs on ONNX
// Runtime; observations reach a recorder through a Buffered observer;
// traces go to a TAVREL_TRACE file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "provider/rtsp/test_peer.h"
#include "testkit/process.h"
#include "testkit/scene.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "vision/detect/detector.h"
#include "vision/models/catalog.h"
#include "vision/pipeline/buffered.h"
#include "vision/pipeline/look_describer.h"
#include "vision/pipeline/people_testing.h"
#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/pipeline_testing.h"
#include "vision/pipeline/trace_switch.h"
#include "vision/pose/estimator.h"
#include "vision/reid/embedder.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

namespace vp = vision::pipeline;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kNet = 87;
const std::string kCam = "10.87.0.2";

class PipelinePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<provider::rtsp::testing::CameraNet>(kNet);
  }
  std::unique_ptr<provider::rtsp::testing::CameraNet> net_;
};

// The analysis service's HD runner: subscribes the camera's HD stream while
// the camera wants HD, and releases it a grace time after the want ends
// (then tells the camera). Demand never blocks: it runs on the camera task.
class HDRunner {
 public:
  HDRunner(std::shared_ptr<live::Stream> hd, milliseconds grace) : hd_(std::move(hd)), grace_(grace) {}
  ~HDRunner() { Stop(); }

  void Demand(bool on) {
    {
      std::lock_guard lock(mu_);
      want_ = on;
      demands_.push_back(on);
    }
    cv_.notify_all();
  }
  void Start(std::shared_ptr<vp::Camera> cam) {
    cam_ = std::move(cam);
    task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  void Stop() {
    task_.request_stop();
    cv_.notify_all();
    if (task_.joinable()) task_.join();
    if (unsubscribe_) unsubscribe_();
  }
  std::vector<bool> demands() const {
    std::lock_guard lock(mu_);
    return demands_;
  }
  int subscribed() const {
    std::lock_guard lock(mu_);
    return subscribed_;
  }
  int released() const {
    std::lock_guard lock(mu_);
    return released_;
  }
  bool holding() const {
    std::lock_guard lock(mu_);
    return bool(unsubscribe_);
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      cv_.wait(lock, stop, [&] { return want_ != bool(unsubscribe_); });
      if (stop.stop_requested()) return;
      if (want_) {
        lock.unlock();
        auto sub = hd_->Subscribe(
            [cam = cam_](const live::Frame& f) { cam->PushHD(f.codec, f.data, f.timestamp, f.keyframe); }, true);
        lock.lock();
        unsubscribe_ = sub.unsubscribe;
        ++subscribed_;
      } else if (!cv_.wait_for(lock, stop, grace_, [&] { return want_; })) {
        if (stop.stop_requested()) return;
        auto unsubscribe = std::move(unsubscribe_);
        unsubscribe_ = nullptr;
        lock.unlock();
        unsubscribe();
        cam_->HDReleased();
        lock.lock();
        ++released_;
      }
    }
  }

  const std::shared_ptr<live::Stream> hd_;
  const milliseconds grace_;
  std::shared_ptr<vp::Camera> cam_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool want_ = false;
  std::vector<bool> demands_;
  std::function<void()> unsubscribe_;
  int subscribed_ = 0, released_ = 0;
  std::jthread task_;
};

// Adds the scene camera through the API and enables it: its did, or empty
// (with the failure reported).
std::string AddSceneCamera(RunningWorker& t) {
  json::Json create = {{"provider", "rtsp"},
                       {"name", "Yard"},
                       {"url", "rtsp://" + kCam + "/stream1"},
                       {"sd_url", "rtsp://" + kCam + "/stream2"}};
  auto added = t.Call("POST", "/v1/cameras", create.dump());
  EXPECT_EQ(added.status, 201) << added.text;
  if (added.status != 201) return {};
  const std::string did = added.body["did"];
  const int enabled = t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status;
  EXPECT_EQ(enabled, 200);
  return enabled == 200 ? did : std::string();
}

// The analysis service's SD runner: every live picture of the stream to
// the camera's Push, until unsubscribed.
auto FeedSD(live::Stream& sd, vp::Camera& camera) {
  return sd.Subscribe(
      [cam = &camera](const live::Frame& f) {
        if (!f.replayed) cam->Push(f.codec, f.data, f.timestamp, f.keyframe);
      },
      true);
}

// The first observation from `from` on of this kind (and track, when not
// 0) that satisfies ok; its index, or -1.
int Find(const std::vector<vp::Observation>& obs, size_t from, std::string_view kind, uint64_t track = 0,
         const std::function<bool(const vp::Observation&)>& ok = nullptr) {
  for (size_t i = from; i < obs.size(); ++i) {
    const vp::Observation& o = obs[i];
    if (o.kind == kind && (track == 0 || o.track_id == track) && (!ok || ok(o))) return int(i);
  }
  return -1;
}

// Observations in [from, to) that name this track.
int CountOf(const std::vector<vp::Observation>& obs, size_t from, size_t to, uint64_t track) {
  int n = 0;
  for (size_t i = from; i < to && i < obs.size(); ++i) n += obs[i].track_id == track;
  return n;
}
// Observations of this kind and class.
int CountOf(const std::vector<vp::Observation>& obs, std::string_view kind, std::string_view cls) {
  return int(
      std::count_if(obs.begin(), obs.end(), [&](const vp::Observation& o) { return o.kind == kind && o.cls == cls; }));
}

// Frames analysed by the camera over `d`.
uint64_t AnalysedOver(vp::Camera& cam, milliseconds d) {
  uint64_t before = cam.Stats().frames_analysed;
  std::this_thread::sleep_for(d);
  return cam.Stats().frames_analysed - before;
}

// The analysis service's look describer over the pose and re-id test graphs,
// noting the time of every sample it makes.
class NotingLook : public vp::LookDescriber {
 public:
  explicit NotingLook(vision::runtime::Runtime& rt) {
    auto dir = [](const char* pkg) {
      return vision::runtime::testing::ModelDir(std::string(TAVREL_TESTKIT_DIR "/../vision/") + pkg +
                                                "/testdata/make_models.py")
          .string();
    };
    const std::string pose_dir = dir("pose"), reid_dir = dir("reid");
    pose_ = vision::pose::New(rt, pose_dir, "", "cpu", pose_dir + "/cache");
    reid_ = vision::reid::New(rt, reid_dir, "", "cpu", reid_dir + "/cache");
    inner_ = vp::DescribeWith([this] { return look::Describer{reid_.get(), pose_.get()}; });
  }
  look::Look Describe(const img::RGB& pic, int64_t at_ns, const img::Rect& box) const override {
    look::Look l = inner_->Describe(pic, at_ns, box);
    std::lock_guard lock(mu_);
    (l.error == nullptr ? made_ : refused_).push_back(at_ns);
    return l;
  }
  std::vector<xcam::KP> Keypoints(const img::RGB& pic, const img::Rect& box) const override {
    return inner_->Keypoints(pic, box);
  }
  std::vector<int64_t> Made() const {
    std::lock_guard lock(mu_);
    return made_;
  }
  size_t Refused() const {
    std::lock_guard lock(mu_);
    return refused_.size();
  }

 private:
  std::unique_ptr<vision::pose::Estimator> pose_;
  std::unique_ptr<vision::reid::Embedder> reid_;
  std::shared_ptr<const vp::LookDescriber> inner_;
  mutable std::mutex mu_;
  mutable std::vector<int64_t> made_, refused_;
};

double Norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

// The scene without its still coat: a figure walks across the walkway, a car
// drives in, parks and drives off; the camera wakes, tracks and sleeps.
TEST_F(PipelinePeer, SceneCameraTracksTheFigureAndTheCarWithHDPicturesAndSleepsWhenAllIsStill) {
  TAVREL_REQUIRE_ORT(lib);
  auto& rt = vision::runtime::Load(lib);
  auto model = vision::detect::New(
      rt, vision::models::Path(vision::runtime::testing::ModelDir(testkit::kSceneDetector).string(), "yolox_s"));
  testkit::TempDir tmp;
  const std::string trace_file = (tmp.path() / "trace.jsonl").string();
  auto tracing = vp::TracingFromEnv([&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "TAVREL_TRACE") return trace_file;
    if (std::string(name) == "TAVREL_TRACE_SLOW_MS") return "1";  // every frame is "slow"
    return std::nullopt;
  });
  ASSERT_TRUE(tracing);

  auto server = net_->Rtsp(
      {"--main", "/stream1", "--sub", "/stream2", "--scene", "--no-coat", "--width", "1280", "--height", "720"});
  // No mosaic: its encoder probe's ffmpeg would blur the count of the
  // camera decoder's.
  testkit::ScopedEnv env;
  env.Set("TAVREL_MOSAIC", "0");
  net_->hub.Call([&] {
    RunningWorker t;
    t.Start();
    const std::string did = AddSceneCamera(t);
    ASSERT_FALSE(did.empty());
    const int ffmpeg_before = vp::FFmpegChildren();

    vp::Recording rec;
    vp::Buffered buffered(rec, 1024);
    vp::Config cfg;
    cfg.detector = vp::WrapDetector(*model);
    cfg.trace = tracing->file.write;
    cfg.trace_slow = tracing->slow;
    auto looks = std::make_shared<NotingLook>(rt);
    cfg.look = looks;
    cfg.look_on = [] { return true; };
    auto p = vp::Pipeline::New(cfg);
    p->SetObserver(std::shared_ptr<vp::Observer>(&buffered, [](vp::Observer*) {}));
    p->Start({});
    auto hd = t.worker_->cameras().Source(did, "hd");
    ASSERT_NE(hd, nullptr);
    HDRunner runner(hd, milliseconds(1500));
    // The figure walks across it; the parked car stays left of it.
    std::vector<vp::RegionConfig> regions{{.id = "walkway", .box = {0.45f, 0.5f, 0.55f, 1.0f}}};
    auto cam = p->AddCamera({.id = did,
                             .codec = "H264",
                             .width = 640,
                             .height = 360,
                             .regions = regions,
                             .hd_demand = [&](bool on) { runner.Demand(on); }});
    runner.Start(cam);

    auto sd = t.worker_->cameras().Source(did, "sd");
    ASSERT_NE(sd, nullptr);
    auto sub = FeedSD(*sd, *cam);

    auto modes = [&] { return rec.Modes(); };
    auto seen = [&](std::string_view kind, std::string_view cls) {
      return Find(rec.All(), 0, kind, 0, [&](const vp::Observation& o) { return o.cls == cls; }) >= 0;
    };
    // The scene starts empty; the figure enters after 5 s.
    ASSERT_TRUE(testkit::WaitUntil([&] { return !modes().empty(); }, seconds(40))) << "never woke";
    EXPECT_EQ(modes().front(), "awake");
    ASSERT_TRUE(testkit::WaitUntil([&] { return p->Stats().stages.at("wake").calls >= 1; }, seconds(10)));
    EXPECT_GT(p->Stats().stages.at("detect").calls, 0u);
    EXPECT_GT(model->Stats()[1].calls, 0u) << "real runs of the detector's session";
    EXPECT_EQ(p->Stats().stages.at("detect").errors, 0u);
    EXPECT_GT(vp::FFmpegChildren(), ffmpeg_before) << "the camera's decoder";

    // The figure leaves at 15 s and ends 4 s later; 10 s after it moved
    // last the camera sleeps, and wakes again for the car at 30 s.
    ASSERT_TRUE(testkit::WaitUntil([&] { return seen(vp::kind::kTrackEnded, "person"); }, seconds(30)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return seen(vp::kind::kVehicleSeen, "vehicle"); }, seconds(30)));
    std::this_thread::sleep_for(seconds(5));  // parked from 34 s on

    // Awake for the parked car at 5 pictures a second, then 3 at degrade
    // level 1.
    const uint64_t at5 = AnalysedOver(*cam, seconds(3));
    p->ForceDegrade(1);
    std::this_thread::sleep_for(milliseconds(500));
    const uint64_t at3 = AnalysedOver(*cam, seconds(3));
    p->ForceDegrade(0);
    EXPECT_EQ(cam->mode(), vp::Mode::kAwake) << "the car keeps the camera awake";
    EXPECT_LT(at3, at5) << at5 << " then " << at3 << " pictures in 3 s";
    EXPECT_LE(at3, 3u * 3 + 2);

    // The car is reported ended once it has stood 10 s (at 44 s), again
    // when it has driven off (64 s to 69 s); 10 s later all is still.
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return CountOf(rec.All(), vp::kind::kTrackEnded, "vehicle") >= 2; }, seconds(60)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return cam->mode() == vp::Mode::kIdle; }, seconds(20)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return !runner.holding(); }, seconds(5))) << "HD released after its grace";
    std::vector<std::string> m = modes();
    EXPECT_EQ(m.front(), "awake");
    EXPECT_NE(std::find(m.begin(), m.end(), "focus"), m.end()) << "the figure is a person present";
    EXPECT_EQ(m.back(), "idle");
    EXPECT_FALSE(cam->Stats().hd.wanted);
    EXPECT_GE(runner.subscribed(), 2) << "for the figure and for the car";
    EXPECT_EQ(runner.released(), runner.subscribed());
    std::vector<bool> demands = runner.demands();
    ASSERT_FALSE(demands.empty());
    EXPECT_TRUE(demands.front());
    EXPECT_FALSE(demands.back());

    sub.unsubscribe();
    runner.Stop();
    p->Close();
    buffered.Close();
    EXPECT_EQ(buffered.Dropped(), 0u);
    EXPECT_LE(vp::FFmpegChildren(), ffmpeg_before) << "the pipeline's ffmpeg is reaped by Close";

    // The figure's and the car's stories, in order.
    const std::vector<vp::Observation> obs = rec.All();
    int started = Find(obs, 0, vp::kind::kTrackStarted, 0, [](const vp::Observation& o) { return o.cls == "person"; });
    ASSERT_GE(started, 0);
    const uint64_t figure = obs[started].track_id;
    ASSERT_TRUE(obs[started].frame);
    EXPECT_EQ(obs[started].frame->w(), 640);
    EXPECT_EQ(obs[started].frame->h(), 360);
    int shot = Find(obs, started, vp::kind::kTrackSnapshot, figure, [](const vp::Observation& o) { return bool(o.frame_hd); });
    ASSERT_GT(shot, started) << "an HD snapshot of the figure";
    EXPECT_EQ(obs[shot].frame_hd->w(), 1280);
    EXPECT_EQ(obs[shot].frame_hd->h(), 720);
    int updated = Find(obs, started, vp::kind::kTrackUpdated, figure, [](const vp::Observation& o) { return !o.path.empty(); });
    EXPECT_GT(updated, started);
    int occupied = Find(obs, started, vp::kind::kRegionOccupancy, 0,
                        [](const vp::Observation& o) { return o.region == "walkway" && o.occupied == true; });
    ASSERT_GT(occupied, started);
    int cleared = Find(obs, occupied, vp::kind::kRegionOccupancy, 0,
                       [](const vp::Observation& o) { return o.occupied == false; });
    ASSERT_GT(cleared, occupied);
    int ended = Find(obs, started, vp::kind::kTrackEnded, figure);
    ASSERT_GT(ended, updated);
    EXPECT_EQ(Find(obs, ended + 1, vp::kind::kTrackEnded, figure), -1) << "ended once";

    // The figure's looks: every sample made rides on exactly one update or
    // end of its track, with the re-id vector and the clothing colours.
    std::vector<int64_t> carried;
    int updates_with_looks = 0;
    for (const vp::Observation& o : obs) {
      if (!o.looks.empty()) {
        EXPECT_TRUE(o.kind == vp::kind::kTrackUpdated || o.kind == vp::kind::kTrackEnded) << o.kind;
      }
      if (o.kind == vp::kind::kTrackUpdated && o.track_id == figure && !o.looks.empty()) ++updates_with_looks;
      for (const xcam::Sample& s : o.looks) {
        carried.push_back(s.at_ns);
        ASSERT_EQ(s.deep.size(), 768u);
        EXPECT_NEAR(Norm(s.deep), 1, 1e-5);
        ASSERT_EQ(s.colour.size(), 144u);
        EXPECT_NEAR(Norm(s.colour), 1, 1e-5);
        EXPECT_GT(s.px, 0.0f);
        EXPECT_LT(s.px, 1.0f);
      }
    }
    EXPECT_GE(updates_with_looks, 3) << "a sample a second while the figure walks; refused " << looks->Refused();
    std::vector<int64_t> made = looks->Made();
    std::sort(carried.begin(), carried.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(carried, made) << "each sample once by \"track_ended\"";

    int car = Find(obs, ended, vp::kind::kTrackStarted, 0, [](const vp::Observation& o) { return o.cls == "vehicle"; });
    ASSERT_GT(car, ended);
    const uint64_t car_id = obs[car].track_id;
    ASSERT_LT(size_t(car + 1), obs.size());
    EXPECT_EQ(obs[car + 1].kind, vp::kind::kVehicleSeen);
    EXPECT_EQ(obs[car + 1].track_id, car_id);
    EXPECT_GT(Find(obs, car, vp::kind::kTrackEnded, car_id), car);
    for (const vp::Observation& o : obs) {
      if (o.kind == vp::kind::kTrackStarted) {
        EXPECT_TRUE(o.track_id == figure || o.track_id == car_id) << o.cls;
      }
    }
  });
  tracing->file.close();

  std::ifstream in(trace_file);
  std::map<std::string, int> kinds;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    json::Json j;
    ASSERT_NO_THROW(j = json::Parse(line)) << line;
    ++kinds[j.at("kind").get<std::string>()];
  }
  EXPECT_GT(lines, 0);
  EXPECT_GT(kinds["frame"], 0);
  EXPECT_EQ(kinds["wake"], 2) << "the figure's and the car's";
}

// The whole scene, coat included, with the pose model (the test graph that
// sees a raised hand in every box) and a check-in point wanting gestures:
// the walking figure starts, waves once and ends; the car is reported,
// ended once it has settled and reported again when it drives off; the
// coat never starts and the camera still sleeps between them.
TEST_F(PipelinePeer, TheCoatNeverStartsTheParkedCarSleepsAndTheFigureWavesOnce) {
  TAVREL_REQUIRE_ORT(lib);
  auto& rt = vision::runtime::Load(lib);
  auto model = vision::detect::New(
      rt, vision::models::Path(vision::runtime::testing::ModelDir(testkit::kSceneDetector).string(), "yolox_s"));
  const std::filesystem::path poses =
      vision::runtime::testing::ModelDir(TAVREL_TESTKIT_DIR "/../vision/pose/testdata/make_models.py");
  auto pose = vision::pose::New(rt, (poses / "raised_hand").string(), "", "auto", "");

  auto server =
      net_->Rtsp({"--main", "/stream1", "--sub", "/stream2", "--scene", "--width", "1280", "--height", "720"});
  testkit::ScopedEnv env;
  env.Set("TAVREL_MOSAIC", "0");
  net_->hub.Call([&] {
    RunningWorker t;
    t.Start();
    const std::string did = AddSceneCamera(t);
    ASSERT_FALSE(did.empty());

    vp::Recording rec;
    vp::Buffered buffered(rec, 1024);
    vp::Config cfg;
    cfg.detector = vp::WrapDetector(*model);
    cfg.pose = vp::WrapPose(*pose);
    auto p = vp::Pipeline::New(cfg);
    p->SetObserver(std::shared_ptr<vp::Observer>(&buffered, [](vp::Observer*) {}));
    p->Start({});
    auto hd = t.worker_->cameras().Source(did, "hd");
    ASSERT_NE(hd, nullptr);
    HDRunner runner(hd, milliseconds(1500));
    std::atomic<int> queries{0};
    auto cam = p->AddCamera({.id = did,
                             .codec = "H264",
                             .width = 640,
                             .height = 360,
                             .hd_demand = [&](bool on) { runner.Demand(on); },
                             .gesture =
                                 [&](const vp::GestureQuery&) {
                                   ++queries;
                                   return vp::GesturePlan{.want = true};
                                 }});
    runner.Start(cam);
    auto sd = t.worker_->cameras().Source(did, "sd");
    ASSERT_NE(sd, nullptr);
    auto sub = FeedSD(*sd, *cam);

    auto count = [&](std::string_view kind, std::string_view cls) { return CountOf(rec.All(), kind, cls); };
    // The figure from 5 s to 15 s; the car drives in at 30 s, parks from
    // 34 s, settles 10 s later and drives off at 64 s.
    ASSERT_TRUE(testkit::WaitUntil([&] { return count(vp::kind::kTrackEnded, "person") >= 1; }, seconds(60)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return count(vp::kind::kTrackEnded, "vehicle") >= 1; }, seconds(60)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return count(vp::kind::kTrackStarted, "vehicle") >= 2; }, seconds(60)))
        << "the car driving off";
    ASSERT_TRUE(testkit::WaitUntil([&] { return count(vp::kind::kTrackEnded, "vehicle") >= 2; }, seconds(30)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return cam->mode() == vp::Mode::kIdle; }, seconds(30)))
        << "the coat lets the camera sleep";
    const vp::PipelineStats stats = p->Stats();
    sub.unsubscribe();
    runner.Stop();
    p->Close();
    buffered.Close();
    EXPECT_EQ(buffered.Dropped(), 0u);
    EXPECT_GT(pose->SessionStats().calls, 1u) << "real runs of the pose model";
    EXPECT_GT(stats.stages.at("pose").calls, 0u);
    EXPECT_EQ(stats.cameras.at(did).pose_runs, stats.stages.at("pose").calls);
    EXPECT_GT(queries.load(), 0);

    const std::vector<vp::Observation> obs = rec.All();
    std::vector<int> starts;
    for (size_t i = 0; i < obs.size(); ++i) {
      if (obs[i].kind == vp::kind::kTrackStarted) starts.push_back(int(i));
    }
    ASSERT_EQ(starts.size(), 3u) << "the figure and the car twice; never the coat";
    const vp::Observation& figure = obs[starts[0]];
    EXPECT_EQ(figure.cls, "person");
    int ended = Find(obs, starts[0], vp::kind::kTrackEnded, figure.track_id);
    ASSERT_GT(ended, starts[0]);
    int waved = Find(obs, starts[0], vp::kind::kGesture, figure.track_id);
    ASSERT_GT(waved, starts[0]) << "the figure's raised hand";
    EXPECT_LT(waved, ended);
    ASSERT_TRUE(obs[waved].gesture);
    EXPECT_LT(obs[waved].gesture->began_ns, obs[waved].time_ns);
    EXPECT_EQ(Find(obs, waved + 1, vp::kind::kGesture), -1) << "one gesture per figure";
    const int idle =
        Find(obs, ended, vp::kind::kCameraMode, 0, [](const vp::Observation& o) { return o.mode == "idle"; });
    EXPECT_GT(idle, ended);
    EXPECT_LT(idle, starts[1]) << "asleep before the car, the coat in view";

    // The car: started and seen, ended once settled, silent while it
    // stands, started anew when it leaves.
    const vp::Observation& car = obs[starts[1]];
    EXPECT_EQ(car.cls, "vehicle");
    ASSERT_EQ(obs[starts[1] + 1].kind, vp::kind::kVehicleSeen);
    int settled = Find(obs, starts[1], vp::kind::kTrackEnded, car.track_id);
    ASSERT_GT(settled, starts[1]);
    EXPECT_GE(obs[settled].duration_s, 10.0) << "10 s at its spot, and the drive in";
    // The camera stays awake meanwhile: the motion background takes longer
    // than the car's 30 s to learn it.
    EXPECT_EQ(CountOf(obs, settled + 1, starts[2], car.track_id), 0) << "nothing while it stands";
    for (int i = settled + 1; i < starts[2]; ++i) EXPECT_NE(obs[i].cls, "vehicle") << obs[i].kind;
    const vp::Observation& off = obs[starts[2]];
    EXPECT_EQ(off.cls, "vehicle");
    EXPECT_GE(off.time_ns - obs[settled].time_ns, 15'000'000'000) << "when it drives off, at 64 s";
    ASSERT_EQ(obs[starts[2] + 1].kind, vp::kind::kVehicleSeen);
    EXPECT_GT(Find(obs, starts[2], vp::kind::kTrackEnded, off.track_id), starts[2]);
  });
}

// Two scene cameras: on A person 1 walks in facing the camera, passes
// behind a pillar for 6 s and walks out with its back turned; person 2
// crosses A with its back turned and, 20 s later, walks towards B's lens.
// Faces come from a content-driven analyser: a face wherever the scene's
// skin colours lie in the head crop, with the embedding of its person.
TEST_F(PipelinePeer, FacesNameThePeopleRetrackingCarriesPersonOneAndAHandOffNamesPersonTwoOnA) {
  TAVREL_REQUIRE_ORT(lib);
  auto& rt = vision::runtime::Load(lib);
  auto model = vision::detect::New(
      rt, vision::models::Path(vision::runtime::testing::ModelDir(testkit::kSceneDetector).string(), "yolox_s"));
  const std::vector<std::string> common{"--main",    "/stream1", "--sub", "/stream2", "--scene",
                                        "--no-coat", "--width",  "1280",  "--height", "720"};
  std::vector<std::string> a_args = common, b_args = common;
  a_args.insert(a_args.end(), {"--scene-name", "people_a"});
  b_args.insert(b_args.end(), {"--scene-name", "people_b", "--address", "0.0.0.0", "--port", "8554"});
  auto server_a = net_->Rtsp(a_args);
  auto server_b = provider::rtsp::testing::StartRtspServer(b_args, net_->InCam());
  testkit::ScopedEnv env;
  env.Set("TAVREL_MOSAIC", "0");
  net_->hub.Call([&] {
    RunningWorker t;
    t.Start();
    auto add = [&](const std::string& name, const std::string& base) {
      json::Json create = {
          {"provider", "rtsp"}, {"name", name}, {"url", base + "/stream1"}, {"sd_url", base + "/stream2"}};
      auto added = t.Call("POST", "/v1/cameras", create.dump());
      EXPECT_EQ(added.status, 201) << added.text;
      const std::string did = added.body["did"];
      EXPECT_EQ(t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status, 200);
      return did;
    };
    const std::string a = add("Hall", "rtsp://" + kCam), b = add("Porch", "rtsp://" + kCam + ":8554");

    vp::Recording rec;
    vp::Buffered buffered(rec, 1024);
    vp::Config cfg;
    cfg.detector = vp::WrapDetector(*model);
    // The scene's face colours (scene.py), after H.264 at 160 x 120 and
    // scaling: far from every blend of the key colours and the background.
    cfg.faces = std::make_shared<vp::SkinAnalyzer>(
        std::vector<vp::SkinKey>{{{0, 220, 220}, vp::Axis(1)}, {{0, 200, 0}, vp::Axis(2)}}, 45, 12);
    cfg.index = [idx = vp::TwoPeople()] { return idx; };
    auto p = vp::Pipeline::New(cfg);
    p->SetObserver(std::shared_ptr<vp::Observer>(&buffered, [](vp::Observer*) {}));
    p->Start({});
    std::vector<std::function<void()>> subs;
    for (const std::string& did : {a, b}) {
      auto cam = p->AddCamera({.id = did, .codec = "H264", .width = 640, .height = 360});
      auto sd = t.worker_->cameras().Source(did, "sd");
      ASSERT_NE(sd, nullptr);
      subs.push_back(sd->Subscribe(
                           [cam](const live::Frame& f) {
                             if (!f.replayed) cam->Push(f.codec, f.data, f.timestamp, f.keyframe);
                           },
                           true)
                         .unsubscribe);
    }
    auto linked = [&] { return Find(rec.All(), 0, vp::kind::kIdentityLinked) >= 0; };
    EXPECT_TRUE(testkit::WaitUntil(linked, seconds(110))) << "no identity_linked";
    std::this_thread::sleep_for(seconds(1));
    for (auto& u : subs) u();
    p->Close();
    buffered.Close();

    const std::vector<vp::Observation> obs = rec.All();
    auto on = [](const std::string& cam, const char* person, const char* by) {
      return [=](const vp::Observation& o) {
        return o.camera == cam && o.identity && o.identity->person_id == person && o.identity->by == by;
      };
    };
    int named = Find(obs, 0, vp::kind::kPersonIdentified, 0, on(a, "p1", "face"));
    ASSERT_GE(named, 0) << "A names person 1 by face";
    const uint64_t first = obs[named].track_id;
    int retracked = Find(obs, named, vp::kind::kPersonIdentified, 0, on(a, "p1", "retrack"));
    ASSERT_GT(retracked, named) << "the re-acquired track inherits";
    const uint64_t second = obs[retracked].track_id;
    EXPECT_NE(second, first);
    EXPECT_GE(obs[retracked].identity->confidence, 0.2f);
    EXPECT_LE(obs[retracked].identity->confidence, 0.45f);
    int ended =
        Find(obs, retracked, vp::kind::kTrackEnded, second, [&](const vp::Observation& o) { return o.camera == a; });
    ASSERT_GT(ended, retracked);
    ASSERT_TRUE(obs[ended].identity);
    EXPECT_EQ(obs[ended].identity->person_id, "p1") << "track_ended keeps the inherited identity";
    EXPECT_EQ(obs[ended].identity->by, "retrack");
    int on_b = Find(obs, ended, vp::kind::kPersonIdentified, 0, on(b, "p2", "face"));
    ASSERT_GT(on_b, ended) << "B names person 2 by face";
    int link = Find(obs, on_b, vp::kind::kIdentityLinked, 0, on(a, "p2", "handoff"));
    ASSERT_GT(link, on_b) << "A's earlier track of person 2 is linked by hand-off";
    EXPECT_EQ(obs[link].identity->from, b);
    EXPECT_LE(obs[link].identity->confidence, 0.4f);
    EXPECT_NE(obs[link].track_id, first);
    EXPECT_NE(obs[link].track_id, second);
  });
}

}  // namespace
}  // namespace tavrel::worker
