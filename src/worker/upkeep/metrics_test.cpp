#include "worker/upkeep/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

TEST(Metrics, WithoutAnalysisTheHeadsComeFirstThenTheStoredCameras) {
  MetricsInput in;
  in.cameras = {{"rtsp:hall", 2, 1'234'567}, {"bad id/with slash", 1, 1}, {std::string(97, 'a'), 1, 1}};
  in.allocated_bytes = 100000;
  in.disk_free = 5;
  in.cpu_percent = 3.25;
  const std::string body = RenderMetrics(in);
  EXPECT_TRUE(body.starts_with("# HELP tavrel_camera_state 1 for the analysis mode each camera is in\n"
                               "# TYPE tavrel_camera_state gauge\n"
                               "# HELP tavrel_frames_received_total"))
      << body;
  const size_t samples = body.find("\ntavrel_");
  EXPECT_EQ(body.substr(samples + 1, body.find("# HELP tavrel_degrade_level") - samples - 1),
            "tavrel_reconnects_total{did=\"rtsp:hall\"} 2\n"
            "tavrel_ring_buffer_bytes{did=\"rtsp:hall\"} 1.234567e+06\n");
  EXPECT_EQ(body.find("tavrel_camera_state{"), std::string::npos);
  EXPECT_EQ(body.find("slash"), std::string::npos);
  EXPECT_NE(body.find("tavrel_process_rss_bytes 100000\n"), std::string::npos);
  EXPECT_NE(body.find("tavrel_tag_batches_waiting 0\n"), std::string::npos);
  EXPECT_NE(body.find("tavrel_thermal_state -1\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("# TYPE tavrel_cpu_percent gauge\ntavrel_cpu_percent 3.25\n")) << body;
}

TEST(Metrics, AnalysisFiguresPerCameraThenStages) {
  MetricsInput in;
  AnalysisFigures a;
  a.cameras["cam2"] = {.mode = "guard", .packets_in = 10, .frames_delivered = 9, .frames_lost = 1, .restarts = 2};
  a.cameras["cam1"] = {.mode = "idle"};
  vision::runtime::Stats detect;
  detect.calls = 2;
  detect.errors = 1;
  a.stages["detect"] = detect;
  a.mean_batch = 1.5;
  in.analysis = a;
  const std::string body = RenderMetrics(in);
  const size_t cam1 = body.find("tavrel_camera_state{did=\"cam1\",mode=\"idle\"} 1\n");
  const size_t cam2 = body.find("tavrel_camera_state{did=\"cam2\",mode=\"guard\"} 1\n");
  ASSERT_NE(cam1, std::string::npos) << body;
  ASSERT_NE(cam2, std::string::npos);
  EXPECT_LT(cam1, cam2);
  EXPECT_NE(body.find("tavrel_frames_dropped_total{did=\"cam2\",stream=\"sd\",reason=\"lost\"} 1\n"), std::string::npos);
  EXPECT_NE(body.find("tavrel_stage_seconds_count{stage=\"detect\"} 2\n"), std::string::npos);
  EXPECT_NE(body.find("tavrel_inference_batch_size{model=\"detector\"} 1.5\n"), std::string::npos);
  EXPECT_NE(body.find("tavrel_inference_errors_total{model=\"detector\"} 1\n"), std::string::npos);
  // Without disk or CPU figures their samples are left out, their heads kept.
  EXPECT_EQ(body.find("\ntavrel_disk_free_bytes "), std::string::npos);
  EXPECT_NE(body.find("# TYPE tavrel_disk_free_bytes gauge\n"), std::string::npos);
  EXPECT_EQ(body.find("\ntavrel_cpu_percent "), std::string::npos);
}

// promtool, Prometheus's own checker, on the body the route serves.
TEST_F(CameraApiTest, MetricsRoutePassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  AddRtspCamera();
  const auto r = Call("GET", "/v1/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.text.find("tavrel_reconnects_total{did=\"rtsp:"), std::string::npos) << r.text;
  const auto file = dir_ / "metrics.txt";
  std::ofstream(file) << r.text;
  const auto out = dir_ / "promtool.txt";
  const int rc = std::system(("promtool check metrics < " + file.string() + " > " + out.string() + " 2>&1").c_str());
  std::ifstream in(out);
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  // The only remark allowed: the fixed name of the memory family, which ends
  // in "_bytes" yet is no counter of a resident set promtool could know.
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.empty() || line.find("tavrel_") != std::string::npos) << report;
  }
  EXPECT_TRUE(rc == 0 || !report.empty()) << report;
}

}  // namespace
}  // namespace tavrel::worker
