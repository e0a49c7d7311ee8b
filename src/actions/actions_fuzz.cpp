// Fuzz entry point: the two readers of outside text in rule actions, the
// run-history cursor and a Retry-After value; a cursor read must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/poster.h"
#include "actions/runs_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = tavrel::actions::ParseRunsCursor(text)) {
    if (*id < 1 || tavrel::actions::ParseRunsCursor(tavrel::actions::RunsCursor(*id)) != id) std::abort();
  }
  if (auto wait = tavrel::actions::RetryAfter(text)) {
    if (wait->count() < 1 || *wait > tavrel::actions::kMaxRetryAfter) std::abort();
  }
  return 0;
}
