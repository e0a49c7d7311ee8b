// Fuzz entry: any text as a Range field (against a few sizes) and as an
// HTTP date.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/file_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
    auto range = tavrel::httpserver::ParseRange(text, length);
    // A part always lies inside the file.
    if (range.kind == tavrel::httpserver::ByteRange::kPart && (range.first > range.last || range.last >= length)) {
      __builtin_trap();
    }
  }
  if (auto t = tavrel::httpserver::ParseHttpDate(text)) {
    // Whatever reads must write back the same way.
    if (tavrel::httpserver::ParseHttpDate(tavrel::httpserver::HttpDate(*t)) != t) __builtin_trap();
  }
  return 0;
}
