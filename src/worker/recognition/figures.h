// The analysis figures of /v1/metrics: each analysed camera's mode and SD
// decoder counters, the stage times and batch size of the pipeline, the
// alert latency of the engine and the load-shedding level.
#pragma once

#include <optional>

#include "analysis/cleanup.h"
#include "vision/pipeline/pipeline.h"
#include "worker/upkeep/metrics.h"

namespace tavrel::worker {

// Fills in's analysis part: the pipeline's figures when it runs, the
// engine's latency when there is one, the level always.
void AddAnalysisFigures(MetricsInput& in, const std::optional<vision::pipeline::PipelineStats>& pipeline,
                        const std::optional<analysis::AlertLatency>& latency, int degrade_level);

}  // namespace tavrel::worker
