// The tracing switch: tracing is on when TAVREL_TRACE names a file that
// TraceFile can open. TAVREL_TRACE_SLOW_MS, a positive whole number of
// milliseconds, sets the slow threshold (else 250 ms); TAVREL_TRACE_HD_PROBE,
// a duration with its unit ("2s"), sets the HD probe (unset or unreadable:
// 0, no probe). The analysis service decides it once per process and
// keeps the file open for the life of the process.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vision/pipeline/config.h"
#include "vision/pipeline/trace.h"

namespace tavrel::vision::pipeline {

struct TraceSwitch {
  TraceFileHandle file;
  Nanos slow{0};
  Nanos hd_probe{0};
};

// The environment's value of a name, none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// None when TAVREL_TRACE is unset or empty; throws TraceFile's error when
// the file cannot be opened (tracing then stays off).
std::optional<TraceSwitch> TracingFromEnv(const EnvLookup& env);

}  // namespace tavrel::vision::pipeline
