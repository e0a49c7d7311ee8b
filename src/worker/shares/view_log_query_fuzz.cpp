// Fuzz entry: any query text as the view log's query and cursor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/shares/view_log_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavrel::worker::ViewLogQuery q = tavrel::worker::ReadViewLogQuery(text);
  // What is read must be within bounds.
  if (q.error.empty() && (q.filter.limit < 1 || q.filter.limit > tavrel::worker::kViewLogMaxLimit)) __builtin_trap();
  (void)tavrel::worker::ParseViewLogCursor(text);
  return 0;
}
