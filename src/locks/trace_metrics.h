// The lock metrics report over stored decision traces: counts by kind and
// label, false-alarm breakdowns by lock, camera and kind, latency
// percentiles and the locks the automatic tuning lowered. Pure: the caller
// reads the store and hands everything in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/lock_traces.h"

namespace tavrel::locks {

// Count, median and 95th percentile (on the sorted values, at positions
// ceil(0.5 n) - 1 and ceil(0.95 n) - 1); no percentiles without values.
struct Latency {
  int64_t count = 0;
  std::optional<int64_t> p50{};
  std::optional<int64_t> p95{};
  bool operator==(const Latency&) const = default;
};
Latency Percentiles(std::vector<int64_t> values);
// {count, p50_ms, p95_ms}, the percentiles null when there are none.
json::OrderedJson LatencyJson(const Latency& l);

// What the report reads besides the traces.
struct MetricsInput {
  int64_t now_ms = 0;
  int64_t days = 7;
  std::vector<store::LockTrace> traces{};             // since now - days, newest first
  std::map<std::string, int64_t> locks_by_state{};    // from the live locks' views
  std::map<std::string, std::string> lock_names{};    // live lock id -> name
  std::map<std::string, std::string> camera_names{};  // did -> stored name
  std::vector<int64_t> push_latencies{};
  std::optional<std::map<std::string, int64_t>> incidents_by_state{};  // none when unreadable
  std::vector<store::LockTuning> tunings{};
};

// The metrics object.
json::OrderedJson Metrics(const MetricsInput& in);

}  // namespace tavrel::locks
