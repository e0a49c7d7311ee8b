// Fuzz entry point: any start body of a guided session, through its
// decoding and the checks that need no gallery. No crash, and a refusal is
// only one of the start's own messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "worker/guided/guided_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tavrel::json::Json v;
  try {
    v = tavrel::json::Parse(text);
  } catch (const std::exception&) {
    return 0;
  }
  tavrel::worker::GuidedStartBody body;
  try {
    body = tavrel::worker::ReadGuidedStart(v);
  } catch (const tavrel::json::DecodeError&) {
    return 0;  // answered as Decode does
  }
  const std::string message = tavrel::worker::CheckGuidedStart(body);
  if (message.empty()) {
    if (body.lang != "en" && body.lang != "vi") std::abort();
  } else if (message != "lang must be en or vi" && message != "give buckets or missing, not both" &&
             message.rfind("unknown bucket ", 0) != 0) {
    std::abort();
  }
  return 0;
}
