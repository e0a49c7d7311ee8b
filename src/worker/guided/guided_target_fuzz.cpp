// Fuzz entry point: a guided target body and a session id of the path. The
// first byte picks which. No crash; a body is a track or a decoding refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "worker/guided/guided_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    // An accepted id is exactly "gse_" and 16 lower-case hex digits.
    if (tavrel::worker::GuidedIdOK(text) &&
        (text.size() != 20 || text.find_first_not_of("0123456789abcdef", 4) != std::string_view::npos))
      std::abort();
    return 0;
  }
  try {
    (void)tavrel::worker::ReadGuidedTarget(tavrel::json::Parse(text));
  } catch (const tavrel::json::DecodeError&) {
    // Not JSON, not an object, an unknown member or a wrong type: answered as Decode does.
  }
  return 0;
}
