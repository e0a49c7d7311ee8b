// The analysis service end to end on loopback: the scene camera
// (gst-rtsp-server) through the RTSP producer, the camera manager and the
// real pipeline with the scene's colour-keyed detector on ONNX Runtime; the
// walking figure's observations reach a recording engine double, and a
// camera that goes away and comes back shows in the status.
#include <gtest/gtest.h>

#include "analysis/service.h"
#include "analysis/vision_testing.h"
#include "base/json.h"
#include "live/stream.h"
#include "provider/rtsp/producer.h"
#include "provider/rtsp/test_peer.h"
#include "testkit/eventually.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "vision/pipeline/pipeline_testing.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::analysis {
namespace {

namespace pl = vision::pipeline;
using namespace std::chrono_literals;

std::shared_ptr<live::Stream> RtspStream(const std::string& url) {
  return live::Stream::New([url](std::stop_token cancel) -> std::shared_ptr<live::Producer> {
    return provider::rtsp::RtspProducer::Open(url, std::move(cancel), {}, 3s);
  });
}

std::string CameraField(const Service& s, const char* key) {
  const json::Json cams = s.Status()["cameras"];
  if (cams.size() != 1 || !cams[0].contains(key)) return "";
  return cams[0][key].get<std::string>();
}

TEST(ServicePeer, TheSceneCamerasFigureReachesTheEngineAndAnOfflineCameraShowsAndRecovers) {
  TAVREL_REQUIRE_ORT(lib);
  testkit::ScopedEnv env;
  env.Set("TAVREL_ORT_LIB", lib);
  // The set-up's stand-ins, with the scene's detector as the person detector.
  testkit::TempDir tmp;
  VisionConfig vc;
  vc.models_dir = testing::WriteSceneVisionModels(tmp.path() / "models").string();
  vc.pose = "off";
  auto vision = LoadVision(vc);

  const std::vector<std::string> scene = {"--main",    "/main",   "--sub", "/sub",     "--scene",
                                          "--no-coat", "--width", "640",   "--height", "360"};
  auto server = provider::rtsp::testing::StartRtspServer(scene);
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port);

  pl::Recording engine;
  std::atomic<int> closed{0};
  std::shared_ptr<live::Stream> sd = RtspStream(base + "/sub"), hd = RtspStream(base + "/main");
  ServiceConfig cfg;
  cfg.vision = vision.get();
  cfg.engine = &engine;
  cfg.close_camera = [&](const std::string&) { closed.fetch_add(1); };
  cfg.source = [&](const std::string&) { return sd; };
  cfg.hd_source = [&](const std::string&) { return hd; };
  cfg.stall_after = 2s;
  auto s = Service::New(std::move(cfg));
  s->Sync({"yard"});
  ASSERT_TRUE(testkit::Eventually([&] { return CameraField(*s, "state") == "running"; }, 20s)) << s->Status().dump();

  // The figure walks across from second 5 to 15 of the scene's loop.
  uint64_t figure = 0;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        for (const pl::Observation& o : engine.All())
          if (o.kind == "track_started" && o.cls == "person") figure = o.track_id;
        return figure != 0;
      },
      40s))
      << s->Status().dump();
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        for (const pl::Observation& o : engine.All())
          if (o.kind == "track_ended" && o.track_id == figure) return true;
        return false;
      },
      30s))
      << s->Status().dump();
  const json::Json running = s->Status()["cameras"][0];
  EXPECT_GT(running["analysed"].get<uint64_t>(), 0u);
  EXPECT_EQ(running["codec"], "H264");

  // The camera goes away: the stall, then refused subscriptions.
  const int port = server.port;
  server.child.reset();
  ASSERT_TRUE(testkit::Eventually([&] { return CameraField(*s, "state") == "error"; }, 30s)) << s->Status().dump();
  EXPECT_EQ(CameraField(*s, "code"), "camera_offline");
  EXPECT_GE(closed.load(), 1) << "the engine was not told the camera stopped";

  std::vector<std::string> again = scene;
  again.insert(again.end(), {"--port", std::to_string(port)});
  auto back = provider::rtsp::testing::StartRtspServer(again);
  ASSERT_TRUE(testkit::Eventually([&] { return CameraField(*s, "state") == "running"; }, 60s)) << s->Status().dump();
  s->Close();
  sd->Close();
  hd->Close();
}

}  // namespace
}  // namespace tavrel::analysis
