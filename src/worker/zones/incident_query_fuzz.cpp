// Fuzz entry: any bytes as the query of the incident list (of all zones and
// of one zone) and of the export, and as a list cursor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/events/event_query.h"
#include "worker/media/picture_reply.h"
#include "worker/zones/incident_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::worker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto query = StrictQuery(text);
  tavrel::store::IncidentFilter f;
  for (const IncidentScope& scope : {IncidentScope{}, IncidentScope{.path_zone = "rzn_00000000000000a1"},
                                     IncidentScope{.as_export = true, .now_ms = int64_t{1} << 41}}) {
    if (!CheckIncidentQuery(query, scope, f).empty()) continue;
    // What passes is a range the store can take and a page it can bound.
    if (f.from_ms > f.to_ms || f.to_ms < 0) __builtin_trap();
    if (scope.as_export ? (f.limit != 0 || f.to_ms - f.from_ms > kMaxRangeMs)
                        : (f.limit < 1 || f.limit > kMaxIncidentPage)) {
      __builtin_trap();
    }
    if (!f.cursor_id.empty() && f.cursor_ms < 0) __builtin_trap();
  }
  if (auto at = ParseIncidentCursor(text)) {
    if (at->first < 0 || ParseIncidentCursor(IncidentCursor(at->second, at->first)) != at) __builtin_trap();
  }
  return 0;
}
