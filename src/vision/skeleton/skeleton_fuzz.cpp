// Fuzz entry point: reading a skeleton record out of untrusted JPEG bytes,
// and writing it back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "vision/skeleton/carrier.h"
#include "vision/skeleton/geometry.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  try {
    skeleton::Record r = skeleton::Extract(bytes);
    (void)skeleton::OverlayOf(r);
    (void)skeleton::Embed(bytes, r);
  } catch (const Error&) {
    // Every refusal is a tavrel::Error; anything else escapes and fails.
  }
  return 0;
}
