// Release envelopes and manifest JSON from arbitrary bytes: each is read or
// refused with an UpdateError, and a manifest read writes back to JSON that
// reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::release;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const PublicKey kKey{};  // no fuzzed signature verifies under it
  try {
    Open(text, kKey);
  } catch (const UpdateError&) {
  }
  try {
    Manifest m = Manifest::Parse(text);
    std::string again = m.ToJson();
    if (Manifest::Parse(again).ToJson() != again) std::abort();
  } catch (const UpdateError&) {
  }
  return 0;
}
