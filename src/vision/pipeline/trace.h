// Per-frame latency traces for diagnosis: a start time and named marks with
// extra numbers, written as one JSON line each when slow or unusual. With
// tracing off no Trace exists; AddMark and SetInfo accept a null trace so
// callers never test for tracing themselves.
//
// Threading: a Trace is changed by one task at a time (the camera's task,
// the packet task for gap traces); an observation's trace copy belongs to
// the observation. The writer of TraceFile may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::vision::pipeline {

struct Mark {
  std::string stage{};
  int64_t at_ns = 0;  // Unix nanoseconds
};

struct Trace {
  std::string kind{};  // "stream_gap", "wake", "frame", "detect_error", "sps_change", "obs"
  std::string camera{};
  std::string obs{};  // the observation kind it travels with
  int64_t t0_ns = 0;
  std::vector<Mark> marks{};
  std::optional<std::map<std::string, double>> info{};  // absent until the first value
  std::string note{};

  // The latest of t0 and every mark.
  int64_t Last() const;
};

// Milliseconds with microsecond resolution (whole microseconds / 1000), the
// unit of durations in trace info values.
inline double TraceMs(std::chrono::nanoseconds d) { return double(d.count() / 1000) / 1000.0; }

// Appends a mark; nothing on a null trace or a zero time.
void AddMark(Trace* t, std::string_view stage, int64_t at_ns);
// Sets one info value, creating the map; nothing on a null trace.
void SetInfo(Trace* t, const std::string& key, double value);

// One JSON object, keys "kind", "did", "obs", "t0", "ms", "total_ms",
// "info", "note" (empty ones left out as the format says).
std::string MarshalJSON(const Trace& t);
// Unix nanoseconds as RFC 3339 UTC with up to nine fractional digits,
// trailing zeros dropped ("2023-11-14T22:13:20.5Z").
std::string FormatRFC3339Nano(int64_t unix_ns);

using TraceWriter = std::function<void(const Trace&)>;

// A writer appending one line per trace to `path`, and its closer.
struct TraceFileHandle {
  TraceWriter write;
  std::function<void()> close{};
};
// Opens (creates 0600) the file for appending; a symbolic link is refused.
// Each trace is one write(2) of its line under the writer's own lock; write
// failures are ignored. Throws "pipeline: trace file <path>: <reason>".
TraceFileHandle TraceFile(const std::string& path);

}  // namespace tavrel::vision::pipeline
