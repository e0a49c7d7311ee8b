#include "worker/recognition/figures.h"

namespace tavrel::worker {

void AddAnalysisFigures(MetricsInput& in, const std::optional<vision::pipeline::PipelineStats>& pipeline,
                        const std::optional<analysis::AlertLatency>& latency, int degrade_level) {
  if (pipeline) {
    AnalysisFigures a;
    for (const auto& [did, c] : pipeline->cameras) {
      a.cameras[did] = {.mode = c.mode,
                        .packets_in = c.decoder.packets_in,
                        .frames_delivered = c.decoder.frames_delivered,
                        .frames_overwritten = c.decoder.frames_overwrite,
                        .packets_dropped = c.decoder.packets_dropped,
                        .frames_lost = c.decoder.frames_lost,
                        .restarts = c.decoder.restarts};
    }
    a.stages = pipeline->stages;
    a.mean_batch = pipeline->mean_batch;
    in.analysis = std::move(a);
  }
  if (latency) in.alert_latency = std::pair{latency->alert, latency->notify_call};
  in.degrade_level = degrade_level;
}

}  // namespace tavrel::worker
