// Fuzz entry: any bytes as the suggestions' query and as a from-faces body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "worker/people/suggestions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto q = worker::ParseSuggestQuery(text)) {
    if (q->days < 1 || q->days > 30 || q->limit < 1 || q->limit > 100) __builtin_trap();
  }
  try {
    (void)worker::DecodeFromFaces(json::Parse(text));
  } catch (const std::exception&) {
  }
  return 0;
}
