// Fuzz entry: any bytes as the query of the statistics report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/events/event_query.h"
#include "worker/media/picture_reply.h"
#include "worker/stats/stats_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::worker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  StatsQuery q;
  if (!CheckStatsQuery(StrictQuery(text), q).empty()) return 0;
  // What passes is a range the store can take, a zone name of the checked
  // shape, and a short sorted list of distinct cameras.
  if (q.from_ms < 1 || q.to_ms < q.from_ms || q.to_ms > kMaxTimeMs || q.to_ms - q.from_ms >= kMaxStatsSpanMs) {
    __builtin_trap();
  }
  if (q.zone && !ZoneNameShape(q.zone_name)) __builtin_trap();
  if (q.cameras.size() > kMaxListItems || !std::is_sorted(q.cameras.begin(), q.cameras.end()) ||
      std::adjacent_find(q.cameras.begin(), q.cameras.end()) != q.cameras.end()) {
    __builtin_trap();
  }
  return 0;
}
