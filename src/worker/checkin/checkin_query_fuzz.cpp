// Fuzz entry: any bytes as the query of the check-in listing, summary and
// export, and as a listing cursor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/checkin/checkin_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::worker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kNow = 1'750'000'000'000;
  CheckinListQuery list;
  if (!CheckCheckinList(text, list) &&
      (list.limit < 1 || list.limit > kMaxPage || list.from_ms < 0 || list.to_ms < 0)) {
    __builtin_trap();
  }
  for (auto check : {CheckCheckinSummary, CheckCheckinExport}) {
    CheckinRangeQuery range;
    if (!check(text, kNow, range) && (range.from_ms >= range.to_ms || range.to_ms - range.from_ms > kMaxRangeMs)) {
      __builtin_trap();
    }
  }
  if (auto c = DecodeCheckinCursor(text)) {
    // What decodes encodes back to a cursor that decodes the same.
    const auto again = DecodeCheckinCursor(EncodeCheckinCursor(c->at_ms, c->id));
    if (!again || again->at_ms != c->at_ms || again->id != c->id) __builtin_trap();
  }
  return 0;
}
