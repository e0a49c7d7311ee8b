// Fuzz entry: any text as the string value of an owner-key body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "worker/owner/ownerkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)tavrel::worker::AnyBase64(tavrel::json::Json(std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const tavrel::json::DecodeError&) {
    // Refused: what a body reader answers with 422.
  }
  return 0;
}
