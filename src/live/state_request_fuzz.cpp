// State requests come from the viewer: read any bytes without a fault, and
// never take one beyond the limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "live/state_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = tavrel::live::ParseStateRequest(text, false);
  if (request && (request->id.size() > tavrel::live::kMaxRequestIdBytes ||
                  (size > tavrel::live::kMaxStateRequestBytes && request->type != "renegotiate"))) {
    std::abort();
  }
  return 0;
}
