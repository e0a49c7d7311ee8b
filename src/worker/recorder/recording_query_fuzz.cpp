// Fuzz entry: any text as the query of every recording and event-video
// route.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/recorder/recording_query.h"

using namespace tavrel::worker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // What is read must lie within its bounds.
  if (auto q = ReadMsRange(text); q.ok() && (q.from < 0 || q.to >= kMaxMs || q.from > q.to)) __builtin_trap();
  if (auto q = ReadMonth(text); q.ok() && (q.year < 2000 || q.year > 2200 || q.month < 1 || q.month > 12)) {
    __builtin_trap();
  }
  if (auto q = ReadClipQuery(text); q.ok() && (q.part < 1 || q.part > 1000)) __builtin_trap();
  if (auto q = ReadRingQuery(text); q.ok() && (q.from_ms < 0 || (q.to_ms != 0 && q.from_ms >= q.to_ms))) {
    __builtin_trap();
  }
  (void)ReadNoParams(text);
  if (auto q = ReadSpriteQuery(text); q.ok() && (q.count < 1 || q.count > 60 || q.width < 64 || q.width > 320)) {
    __builtin_trap();
  }
  if (auto q = ReadFrameQuery(text); q.ok()) {
    if (!std::isfinite(q.t) || q.t < 0 || (q.width != 0 && (q.width < 16 || q.width > 3840))) __builtin_trap();
    if (q.rect && ((*q.rect)[0] + (*q.rect)[2] > 1 || (*q.rect)[1] + (*q.rect)[3] > 1)) __builtin_trap();
  }
  return 0;
}
