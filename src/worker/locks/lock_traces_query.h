// The queries of the lock trace list and of the lock metrics. Pure; never
// throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/lock_traces.h"

namespace tavrel::worker {

inline constexpr int64_t kTraceListDefault = 100;
inline constexpr int64_t kTraceListMost = 1000;
inline constexpr int64_t kMetricsDaysDefault = 7;
inline constexpr int64_t kMetricsDaysMost = 90;

inline constexpr char kTraceQueryHelp[] = "lock_id, did, from, to (Unix seconds), label=false_alarm, limit 1\u20131000";
inline constexpr char kMetricsQueryHelp[] = "only days, 1 to 90";

// The store filter of GET /v1/locks/traces, or the 422 message. Each key at
// most once ("<key> is repeated"); lock_id a lock id and did a camera id
// (put in normal form), so what reaches the store is well formed; from and
// to integers in Unix seconds, ignored when not above 0 (to takes its whole
// second); label only false_alarm; limit 1 to 1000, else 100.
struct TraceQuery {
  store::LockTraceFilter filter{};
  std::string error{};  // empty when the query was read
};
TraceQuery ReadTraceQuery(std::string_view query);

// days of GET /v1/locks/metrics: 1 to 90, 7 when absent.
struct MetricsQuery {
  int64_t days = kMetricsDaysDefault;
  std::string error{};
};
MetricsQuery ReadMetricsQuery(std::string_view query);

}  // namespace tavrel::worker
