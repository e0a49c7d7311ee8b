// Fuzz entry: any bytes as the query of the lock trace list and of the
// lock metrics. What is accepted must be in range and well formed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ids.h"
#include "worker/locks/lock_traces_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::worker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TraceQuery q = ReadTraceQuery(text);
  if (q.error.empty()) {
    const auto& f = q.filter;
    if (f.limit < 1 || f.limit > kTraceListMost) __builtin_trap();
    if (f.from_ms < 0 || f.to_ms < 0) __builtin_trap();
    if (!f.lock_id.empty() && !tavrel::base::IsId(f.lock_id, "lock_")) __builtin_trap();
  }
  const MetricsQuery m = ReadMetricsQuery(text);
  if (m.days < 1 || m.days > kMetricsDaysMost) __builtin_trap();
  if (!m.error.empty() && m.days != kMetricsDaysDefault) __builtin_trap();
  return 0;
}
