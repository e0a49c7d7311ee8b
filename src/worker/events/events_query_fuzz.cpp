// Fuzz entry: any bytes as the query of the event list and of the summary,
// and as a list cursor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/events/event_query.h"
#include "worker/media/picture_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::worker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto query = StrictQuery(text);
  ListQuery list;
  if (CheckListQuery(query, list).empty() && (list.filter.limit < 1 || list.filter.limit > 200)) __builtin_trap();
  SummaryQuery summary;
  if (CheckSummaryQuery(query, summary).empty() &&
      (summary.from_ms < 0 || summary.to_ms < summary.from_ms || summary.to_ms > kMaxTimeMs)) {
    __builtin_trap();
  }
  if (auto at = ParseCursor(text)) {
    // What parses prints back to the same cursor, but for leading zeros.
    if (at->first < 0 || !ParseCursor(Cursor(at->first, at->second))) __builtin_trap();
  }
  return 0;
}
