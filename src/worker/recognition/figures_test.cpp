// The pipeline's and the engine's counters as the metrics route renders them.
#include "worker/recognition/figures.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

TEST(AnalysisFigures, ThePipelinesCountersReachTheirMetrics) {
  vision::pipeline::PipelineStats ps;
  vision::pipeline::CameraStats& cam = ps.cameras["rtsp:yard"];
  cam.mode = "focus";
  cam.decoder.packets_in = 40;
  cam.decoder.frames_delivered = 30;
  cam.decoder.frames_overwrite = 3;
  cam.decoder.packets_dropped = 4;
  cam.decoder.frames_lost = 5;
  cam.decoder.restarts = 6;
  ps.stages["detect"].calls = 7;
  ps.mean_batch = 2.5;
  analysis::AlertLatency latency;
  latency.alert.calls = 8;
  latency.notify_call.calls = 9;
  MetricsInput in;
  AddAnalysisFigures(in, ps, latency, 2);
  const std::string body = RenderMetrics(in);
  for (const char* line : {
           "tavrel_camera_state{did=\"rtsp:yard\",mode=\"focus\"} 1\n",
           "tavrel_frames_received_total{did=\"rtsp:yard\",stream=\"sd\"} 40\n",
           "tavrel_frames_decoded_total{did=\"rtsp:yard\",stream=\"sd\"} 30\n",
           "tavrel_frames_dropped_total{did=\"rtsp:yard\",stream=\"sd\",reason=\"overwritten\"} 3\n",
           "tavrel_frames_dropped_total{did=\"rtsp:yard\",stream=\"sd\",reason=\"packets\"} 4\n",
           "tavrel_frames_dropped_total{did=\"rtsp:yard\",stream=\"sd\",reason=\"lost\"} 5\n",
           "tavrel_decoder_restarts_total{did=\"rtsp:yard\"} 6\n",
           "tavrel_stage_seconds_count{stage=\"detect\"} 7\n",
           "tavrel_inference_batch_size{model=\"detector\"} 2.5\n",
           "tavrel_alert_latency_seconds_count{kind=\"notify\"} 8\n",
           "tavrel_notify_call_seconds_count 9\n",
           "tavrel_degrade_level 2\n",
       }) {
    EXPECT_NE(body.find(line), std::string::npos) << line << body;
  }
}

TEST(AnalysisFigures, WithoutAPipelineOrAnEngineOnlyTheLevelIsShown) {
  MetricsInput in;
  AddAnalysisFigures(in, std::nullopt, std::nullopt, 0);
  EXPECT_FALSE(in.analysis.has_value());
  EXPECT_FALSE(in.alert_latency.has_value());
  EXPECT_NE(RenderMetrics(in).find("tavrel_degrade_level 0\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::worker
