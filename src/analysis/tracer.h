// The analysis's tracing switch: decided once per process, on first use,
// from TAVREL_TRACE and its companions (TracingFromEnv). The trace file
// stays open for the life of the process; the pipeline, the engine's slow
// observations and its rule runs' alerts all write to it. Any task.
#pragma once

#include "vision/pipeline/trace_switch.h"

namespace tavrel::analysis {

// None while tracing is off (TAVREL_TRACE unset or empty, or its file
// cannot be opened).
const vision::pipeline::TraceSwitch* Tracer();

}  // namespace tavrel::analysis
