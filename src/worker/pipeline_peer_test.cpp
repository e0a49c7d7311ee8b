// The vision pipeline end to end, the test playing the analysis service: an
// in-process worker dials the scene camera (gst-rtsp-server in a network
// namespace of its own) added through the API; its SD stream feeds a
// camera of the pipeline through Push; the scene's colour-keyed detector
// runs on ONNX Runtime; observations reach a recorder through a Buffered
// observer; traces go to a TAVREL_TRACE file.
#include <gtest/gtest.h>

#include <fstream>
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
#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/pipeline_testing.h"
#include "vision/pipeline/trace_switch.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/hub/api_testing.h"
#include "worker/cameras/cameras.h"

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

// Frames analysed by the camera over `d`.
uint64_t AnalysedOver(vp::Camera& cam, milliseconds d) {
  uint64_t before = cam.Stats().frames_analysed;
  std::this_thread::sleep_for(d);
  return cam.Stats().frames_analysed - before;
}

TEST_F(PipelinePeer, SceneCameraWakesForTheFigureDetectsAndSleepsWhenAllIsStill) {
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

  auto server = net_->Rtsp({"--main", "/stream1", "--sub", "/stream2", "--scene"});
  // No mosaic: its encoder probe's ffmpeg would blur the count of the
  // camera decoder's.
  testkit::ScopedEnv env;
  env.Set("TAVREL_MOSAIC", "0");
  net_->hub.Call([&] {
    RunningWorker t;
    t.Start();
    json::Json create = {{"provider", "rtsp"},
                         {"name", "Yard"},
                         {"url", "rtsp://" + kCam + "/stream1"},
                         {"sd_url", "rtsp://" + kCam + "/stream2"}};
    auto added = t.Call("POST", "/v1/cameras", create.dump());
    ASSERT_EQ(added.status, 201) << added.text;
    const std::string did = added.body["did"];
    ASSERT_EQ(t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status, 200);
    const int ffmpeg_before = vp::FFmpegChildren();

    vp::Recording rec;
    vp::Buffered buffered(rec, 1024);
    vp::Config cfg;
    cfg.detector = vp::WrapDetector(*model);
    cfg.trace = tracing->file.write;
    cfg.trace_slow = tracing->slow;
    auto p = vp::Pipeline::New(cfg);
    p->SetObserver(std::shared_ptr<vp::Observer>(&buffered, [](vp::Observer*) {}));
    p->Start({});
    auto cam = p->AddCamera({.id = did, .codec = "H264", .width = 640, .height = 360});

    auto sd = t.worker_->cameras().Source(did, "sd");
    ASSERT_NE(sd, nullptr);
    auto sub = sd->Subscribe(
        [&](const live::Frame& f) {
          if (!f.replayed) cam->Push(f.codec, f.data, f.timestamp, f.keyframe);
        },
        true);

    auto modes = [&] { return rec.Modes(); };
    // The scene starts with the coat alone; the figure enters after 5 s.
    ASSERT_TRUE(testkit::WaitUntil([&] { return !modes().empty(); }, seconds(40))) << "never woke";
    EXPECT_EQ(modes().front(), "awake");
    ASSERT_TRUE(testkit::WaitUntil([&] { return p->Stats().stages.at("wake").calls >= 1; }, seconds(10)));
    EXPECT_GT(p->Stats().stages.at("detect").calls, 0u);
    EXPECT_GT(model->Stats()[1].calls, 0u) << "real runs of the detector's session";
    EXPECT_EQ(p->Stats().stages.at("detect").errors, 0u);
    EXPECT_GT(vp::FFmpegChildren(), ffmpeg_before) << "the camera's decoder";

    // Awake at 5 pictures a second, then 3 at degrade level 1.
    const uint64_t at5 = AnalysedOver(*cam, seconds(3));
    p->ForceDegrade(1);
    std::this_thread::sleep_for(milliseconds(500));
    const uint64_t at3 = AnalysedOver(*cam, seconds(3));
    p->ForceDegrade(0);
    EXPECT_EQ(cam->mode(), vp::Mode::kAwake) << "still the figure's wake";
    EXPECT_LT(at3, at5) << at5 << " then " << at3 << " pictures in 3 s";
    EXPECT_LE(at3, 3u * 3 + 2);

    // The figure leaves at 15 s; 10 s later the coat alone is still.
    ASSERT_TRUE(testkit::WaitUntil([&] { return modes().size() >= 2; }, seconds(40)));
    EXPECT_EQ(modes()[1], "idle");

    sub.unsubscribe();
    p->Close();
    buffered.Close();
    EXPECT_EQ(buffered.Dropped(), 0u);
    EXPECT_LE(vp::FFmpegChildren(), ffmpeg_before) << "the pipeline's ffmpeg is reaped by Close";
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
  EXPECT_EQ(kinds["wake"], 1);
}

}  // namespace
}  // namespace tavrel::worker
