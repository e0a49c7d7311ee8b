// The vision pipeline end to end behind the analysis service, configured as
// the hub configures it: an in-process worker dials the scene camera
// (gst-rtsp-server in a network namespace of its own) added through the
// API; the service's camera manager runs the camera's SD stream, and its HD
// stream while the camera wishes for it, from the worker into the pipeline;
// the scene's colour-keyed detector runs on ONNX Runtime; observations
// reach a recording engine through the service's queue; traces go to a
// TAVREL_TRACE file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "analysis/pipeline_sink.h"
#include "analysis/service.h"
#include "analysis/vision_testing.h"
#include "base/json.h"
#include "provider/rtsp/test_peer.h"
#include "testkit/process.h"
#include "testkit/scene.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "vision/detect/detector.h"
#include "vision/models/catalog.h"
#include "vision/pipeline/buffered.h"
#include "vision/pipeline/people_testing.h"
#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/pipeline_testing.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;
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

// The vision set-up the hub loads, over the stand-ins with the scene's
// detector; `pose`, when given, is the variant of the pose test graphs
// that replaces the pose model. The appearance model is loaded too. The
// face analyser is left out: the stand-ins find no face in the scene, and
// their runs (up to a second each on a loaded machine) would stall the
// camera task past the gesture hold's gap and the HD pictures' skew.
std::unique_ptr<analysis::Vision> SceneVision(const fs::path& dir, const char* pose = nullptr) {
  const fs::path models = analysis::testing::WriteSceneVisionModels(dir / "models");
  if (pose != nullptr) {
    const char* file = "rtmpose_t_body7_256x192.onnx";
    fs::copy_file(models / pose / file, models / file, fs::copy_options::overwrite_existing);
  }
  analysis::VisionConfig vc;
  vc.models_dir = models.string();
  auto v = analysis::LoadVision(vc);
  v->faces.reset();
  EXPECT_TRUE(v->LoadLook());
  return v;
}

// The cameras the engine is told have stopped delivering.
class Closed {
 public:
  void Note(const std::string& did) {
    std::lock_guard lock(mu_);
    dids_.push_back(did);
  }
  std::vector<std::string> Sorted() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = dids_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> dids_;
};

// The service's configuration as the hub gives it: the worker's SD and HD
// streams, every camera tracking people and vehicles, the engine told of
// stopped cameras; HD is kept 1.5 s after the last wish so the test sees
// it released.
analysis::ServiceConfig HubConfig(RunningWorker& t, Closed& closed) {
  analysis::ServiceConfig cfg;
  cfg.source = [&t](const std::string& did) { return t.worker_->cameras().Source(did, "sd"); };
  cfg.hd_source = [&t](const std::string& did) { return t.worker_->cameras().Source(did, "hd"); };
  cfg.hd_grace = milliseconds(1500);
  cfg.close_camera = [&closed](const std::string& did) { closed.Note(did); };
  cfg.tracking = [](const std::string&) {
    analysis::Tracking tr;
    tr.enabled = tr.person = tr.vehicle = true;
    return std::make_pair(tr, true);
  };
  return cfg;
}

// Adds a scene camera through the API and enables it: its did, or empty
// (with the failure reported).
std::string AddCamera(RunningWorker& t, const std::string& name, const std::string& base) {
  json::Json create = {{"provider", "rtsp"}, {"name", name}, {"url", base + "/stream1"}, {"sd_url", base + "/stream2"}};
  auto added = t.Call("POST", "/v1/cameras", create.dump());
  EXPECT_EQ(added.status, 201) << added.text;
  if (added.status != 201) return {};
  const std::string did = added.body["did"];
  const int enabled = t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status;
  EXPECT_EQ(enabled, 200);
  return enabled == 200 ? did : std::string();
}

// The camera's entry of the service's status; empty without one.
json::Json CameraStatus(const analysis::Service& s, const std::string& did) {
  const json::Json st = s.Status();
  for (const json::Json& c : st.value("cameras", json::Json::array()))
    if (c.value("did", "") == did) return c;
  return json::Json::object();
}
std::string ModeOf(const analysis::Service& s, const std::string& did) {
  return CameraStatus(s, did).value("mode", "");
}
bool HDSubscribed(const analysis::Service& s, const std::string& did) {
  return CameraStatus(s, did).value("hd", json::Json::object()).value("subscribed", false);
}
// Calls of the pipeline stage; 0 when the status leaves it out (no calls).
uint64_t StageCalls(const json::Json& st, const char* stage) {
  const json::Json stages = st.value("stages", json::Json::object());
  return stages.contains(stage) ? stages[stage].value("calls", uint64_t(0)) : 0;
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

// Frames the service reports analysed for the camera over `d`.
uint64_t AnalysedOver(const analysis::Service& s, const std::string& did, milliseconds d) {
  const uint64_t before = CameraStatus(s, did).value("analysed", uint64_t(0));
  std::this_thread::sleep_for(d);
  return CameraStatus(s, did).value("analysed", uint64_t(0)) - before;
}

double Norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

// The scene without its still coat: a figure walks across the walkway, a car
// drives in, parks and drives off; the camera wakes, tracks and sleeps.
TEST_F(PipelinePeer, SceneCameraTracksTheFigureAndTheCarWithHDPicturesAndSleepsWhenAllIsStill) {
  TAVREL_REQUIRE_ORT(lib);
  testkit::TempDir tmp;
  testkit::ScopedEnv env;
  env.Set("TAVREL_ORT_LIB", lib);
  // The service decides tracing once per process, at its first New: this
  // test runs first in its binary (and alone under ctest).
  const std::string trace_file = (tmp.path() / "trace.jsonl").string();
  env.Set("TAVREL_TRACE", trace_file);
  env.Set("TAVREL_TRACE_SLOW_MS", "1");  // every frame is "slow"
  // No mosaic: its encoder probe's ffmpeg would blur the count of the
  // camera decoder's.
  env.Set("TAVREL_MOSAIC", "0");
  auto vision = SceneVision(tmp.path());

  auto server = net_->Rtsp(
      {"--main", "/stream1", "--sub", "/stream2", "--scene", "--no-coat", "--width", "1280", "--height", "720"});
  net_->hub.Call([&] {
    RunningWorker t;
    t.Start();
    const std::string did = AddCamera(t, "Yard", "rtsp://" + kCam);
    ASSERT_FALSE(did.empty());
    const int ffmpeg_before = vp::FFmpegChildren();

    vp::Recording rec;
    Closed closed;
    analysis::ServiceConfig cfg = HubConfig(t, closed);
    cfg.vision = vision.get();
    cfg.engine = &rec;
    cfg.look_on = [] { return true; };
    auto s = analysis::Service::New(std::move(cfg));
    ASSERT_TRUE(s->pipeline_config()->trace) << "tracing was decided before this test";
    s->Sync({did});

    auto modes = [&] { return rec.Modes(); };
    auto seen = [&](std::string_view kind, std::string_view cls) {
      return Find(rec.All(), 0, kind, 0, [&](const vp::Observation& o) { return o.cls == cls; }) >= 0;
    };
    // The scene starts empty; the figure enters after 5 s.
    ASSERT_TRUE(testkit::WaitUntil([&] { return !modes().empty(); }, seconds(40))) << s->Status().dump();
    EXPECT_EQ(modes().front(), "awake");
    ASSERT_TRUE(testkit::WaitUntil([&] { return StageCalls(s->Status(), "wake") >= 1; }, seconds(10)));
    EXPECT_GT(StageCalls(s->Status(), "detect"), 0u);
    EXPECT_GT(vision->detector->Stats()[1].calls, 0u) << "real runs of the detector's session";
    EXPECT_EQ(vision->detector->Stats()[1].errors, 0u);
    EXPECT_GT(vp::FFmpegChildren(), ffmpeg_before) << "the camera's decoder";

    // The figure leaves at 15 s and ends 4 s later; 10 s after it moved
    // last the camera sleeps, and wakes again for the car at 30 s.
    ASSERT_TRUE(testkit::WaitUntil([&] { return seen(vp::kind::kTrackEnded, "person"); }, seconds(30)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return seen(vp::kind::kVehicleSeen, "vehicle"); }, seconds(30)));
    std::this_thread::sleep_for(seconds(5));  // parked from 34 s on

    // Awake for the parked car, at no more than 5 pictures a second.
    const uint64_t parked = AnalysedOver(*s, did, seconds(3));
    EXPECT_EQ(ModeOf(*s, did), "awake") << "the car keeps the camera awake";
    EXPECT_GT(parked, 0u);
    EXPECT_LE(parked, 3u * 5 + 2);

    // The car is reported ended once it has stood 10 s (at 44 s), again
    // when it has driven off (64 s to 69 s); 10 s later all is still.
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return CountOf(rec.All(), vp::kind::kTrackEnded, "vehicle") >= 2; }, seconds(60)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return ModeOf(*s, did) == "idle"; }, seconds(20))) << s->Status().dump();
    ASSERT_TRUE(testkit::WaitUntil([&] { return !HDSubscribed(*s, did); }, seconds(5)))
        << "HD released after its grace";
    std::vector<std::string> m = modes();
    EXPECT_EQ(m.front(), "awake");
    EXPECT_NE(std::find(m.begin(), m.end(), "focus"), m.end()) << "the figure is a person present";
    EXPECT_EQ(m.back(), "idle");
    const json::Json hd = CameraStatus(*s, did).value("hd", json::Json::object());
    EXPECT_GE(hd.value("subscriptions", uint64_t(0)), 2u) << "for the figure and for the car: " << hd.dump();
    EXPECT_GT(hd.value("frames", uint64_t(0)), 0u);
    EXPECT_EQ(CameraStatus(*s, did).value("state", ""), "running");
    EXPECT_EQ(closed.Sorted(), std::vector<std::string>{}) << "the camera never stopped delivering";

    s->Close();
    EXPECT_EQ(closed.Sorted(), std::vector<std::string>{did}) << "the engine is told the camera stopped";
    EXPECT_EQ(s->Status().value("dropped_observations", uint64_t(1)), 0u);
    EXPECT_LE(vp::FFmpegChildren(), ffmpeg_before) << "the pipeline's ffmpeg is reaped by Close";

    // The figure's and the car's stories, in order.
    const std::vector<vp::Observation> obs = rec.All();
    int started = Find(obs, 0, vp::kind::kTrackStarted, 0, [](const vp::Observation& o) { return o.cls == "person"; });
    ASSERT_GE(started, 0);
    const uint64_t figure = obs[started].track_id;
    ASSERT_TRUE(obs[started].frame);
    EXPECT_EQ(obs[started].frame->w(), 640);
    EXPECT_EQ(obs[started].frame->h(), 360);
    int shot =
        Find(obs, started, vp::kind::kTrackSnapshot, figure, [](const vp::Observation& o) { return bool(o.frame_hd); });
    ASSERT_GT(shot, started) << "an HD snapshot of the figure";
    EXPECT_EQ(obs[shot].frame_hd->w(), 1280);
    EXPECT_EQ(obs[shot].frame_hd->h(), 720);
    int updated =
        Find(obs, started, vp::kind::kTrackUpdated, figure, [](const vp::Observation& o) { return !o.path.empty(); });
    EXPECT_GT(updated, started);
    int ended = Find(obs, started, vp::kind::kTrackEnded, figure);
    ASSERT_GT(ended, updated);
    EXPECT_EQ(Find(obs, ended + 1, vp::kind::kTrackEnded, figure), -1) << "ended once";

    // The figure's looks: they ride only on updates and ends of tracks,
    // each sample once, with the re-id vector and the clothing colours.
    std::vector<int64_t> carried;
    int updates_with_looks = 0;
    for (const vp::Observation& o : obs) {
      if (!o.looks.empty()) {
        EXPECT_TRUE(o.kind == vp::kind::kTrackUpdated || o.kind == vp::kind::kTrackEnded) << o.kind;
      }
      if (o.kind == vp::kind::kTrackUpdated && o.track_id == figure && !o.looks.empty()) ++updates_with_looks;
      for (const xcam::Sample& smp : o.looks) {
        carried.push_back(smp.at_ns);
        ASSERT_EQ(smp.deep.size(), 768u);
        EXPECT_NEAR(Norm(smp.deep), 1, 1e-5);
        ASSERT_EQ(smp.colour.size(), 144u);
        EXPECT_NEAR(Norm(smp.colour), 1, 1e-5);
        EXPECT_GT(smp.px, 0.0f);
        EXPECT_LT(smp.px, 1.0f);
      }
    }
    EXPECT_GE(updates_with_looks, 3) << "a sample a second while the figure walks";
    std::sort(carried.begin(), carried.end());
    EXPECT_EQ(std::adjacent_find(carried.begin(), carried.end()), carried.end()) << "a sample carried twice";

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

// The whole scene, coat included, with the pose model the test graph that
// sees a raised hand in every box, and a check-in point wanting gestures:
// the walking figure starts, waves once and ends; the car is reported,
// ended once it has settled and reported again when it drives off; the
// coat never starts and the camera still sleeps between them.
TEST_F(PipelinePeer, TheCoatNeverStartsTheParkedCarSleepsAndTheFigureWavesOnce) {
  TAVREL_REQUIRE_ORT(lib);
  testkit::TempDir tmp;
  testkit::ScopedEnv env;
  env.Set("TAVREL_ORT_LIB", lib);
  env.Set("TAVREL_MOSAIC", "0");
  auto vision = SceneVision(tmp.path(), "raised_hand");

  auto server =
      net_->Rtsp({"--main", "/stream1", "--sub", "/stream2", "--scene", "--width", "1280", "--height", "720"});
  net_->hub.Call([&] {
    RunningWorker t;
    t.Start();
    const std::string did = AddCamera(t, "Yard", "rtsp://" + kCam);
    ASSERT_FALSE(did.empty());

    vp::Recording rec;
    Closed closed;
    std::atomic<int> queries{0};
    analysis::ServiceConfig cfg = HubConfig(t, closed);
    cfg.vision = vision.get();
    cfg.engine = &rec;
    cfg.gesture = [&](const std::string& camera, const vp::GestureQuery&) {
      EXPECT_EQ(camera, did);
      ++queries;
      return vp::GesturePlan{.want = true};
    };
    auto s = analysis::Service::New(std::move(cfg));
    s->Sync({did});

    auto count = [&](std::string_view kind, std::string_view cls) { return CountOf(rec.All(), kind, cls); };
    // The figure from 5 s to 15 s; the car drives in at 30 s, parks from
    // 34 s, settles 10 s later and drives off at 64 s.
    ASSERT_TRUE(testkit::WaitUntil([&] { return count(vp::kind::kTrackEnded, "person") >= 1; }, seconds(60)))
        << s->Status().dump();
    ASSERT_TRUE(testkit::WaitUntil([&] { return count(vp::kind::kTrackEnded, "vehicle") >= 1; }, seconds(60)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return count(vp::kind::kTrackStarted, "vehicle") >= 2; }, seconds(60)))
        << "the car driving off";
    ASSERT_TRUE(testkit::WaitUntil([&] { return count(vp::kind::kTrackEnded, "vehicle") >= 2; }, seconds(30)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return ModeOf(*s, did) == "idle"; }, seconds(30)))
        << "the coat lets the camera sleep";
    const json::Json st = s->Status();
    s->Close();
    EXPECT_EQ(s->Status().value("dropped_observations", uint64_t(1)), 0u);
    EXPECT_GT(vision->pose->SessionStats().calls, 1u) << "real runs of the pose model";
    EXPECT_GT(StageCalls(st, "pose"), 0u);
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
    const int again = Find(obs, waved + 1, vp::kind::kGesture);
    EXPECT_EQ(again, -1) << "one gesture per figure; again for track " << obs[std::max(again, 0)].track_id << " "
                         << (obs[std::max(again, 0)].time_ns - obs[waved].time_ns) / 1'000'000 << " ms later, "
                         << st.dump();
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
// skin colours lie in the head crop, with the embedding of its person. A
// Vision holds only the real face analyser, so the service takes a
// pipeline sink over a pipeline with that analyser: its manager and stream
// runners still feed both cameras.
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
    const std::string a = AddCamera(t, "Hall", "rtsp://" + kCam), b = AddCamera(t, "Porch", "rtsp://" + kCam + ":8554");
    ASSERT_FALSE(a.empty() || b.empty());

    vp::Recording rec;
    vp::Buffered buffered(rec, 1024);
    vp::Config pc;
    pc.detector = vp::WrapDetector(*model);
    // The scene's face colours (scene.py), after H.264 at 160 x 120 and
    // scaling: far from every blend of the key colours and the background.
    pc.faces = std::make_shared<vp::SkinAnalyzer>(
        std::vector<vp::SkinKey>{{{0, 220, 220}, vp::Axis(1)}, {{0, 200, 0}, vp::Axis(2)}}, 45, 12);
    pc.index = [idx = vp::TwoPeople()] { return idx; };
    std::shared_ptr<vp::Pipeline> p = vp::Pipeline::New(pc);
    p->SetObserver(std::shared_ptr<vp::Observer>(&buffered, [](vp::Observer*) {}));
    p->Start({});
    Closed closed;
    analysis::ServiceConfig cfg = HubConfig(t, closed);
    cfg.sink = std::make_shared<analysis::PipelineSink>(p, 640, 360, cfg.tracking, nullptr, nullptr);
    auto s = analysis::Service::New(std::move(cfg));
    s->Sync({a, b});

    auto linked = [&] { return Find(rec.All(), 0, vp::kind::kIdentityLinked) >= 0; };
    EXPECT_TRUE(testkit::WaitUntil(linked, seconds(110))) << "no identity_linked: " << s->Status().dump();
    EXPECT_EQ(closed.Sorted(), std::vector<std::string>{}) << "no camera stopped delivering";
    s->Close();
    EXPECT_EQ(closed.Sorted(), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
    p->Close();
    buffered.Close();
    EXPECT_EQ(buffered.Dropped(), 0u);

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
