// Fuzz entry: any body as the version document, read with and without a
// release key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "worker/upkeep/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // A valid key text (32 zero bytes): signed documents reach the envelope check.
  for (std::string_view key : {std::string_view(""), std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")}) {
    try {
      (void)tavrel::worker::ReadUpdateDocument(body, key);
    } catch (const tavrel::Error&) {
    }
  }
  return 0;
}
