// Relay records from arbitrary text: every input either decodes or throws
// json::DecodeError, and a decoded record written out reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/relay_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::cloud;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    std::string written = DumpRelayRecord(ParseRelayRecord(text));
    if (DumpRelayRecord(ParseRelayRecord(written)) != written) std::abort();
  } catch (const tavrel::json::DecodeError&) {
  }
  return 0;
}
