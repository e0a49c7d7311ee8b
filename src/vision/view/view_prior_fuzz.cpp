// Fuzz entry point: a stored view prior over untrusted bytes; whatever is
// accepted must answer every query and write back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "vision/view/prior_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::view;
  try {
    Prior p = ReadPrior(std::string_view(reinterpret_cast<const char*>(data), size));
    const int64_t now = 1'800'000'000'000;
    (void)p.Scene(now, 0.5, 0.5);
    (void)p.Seen(now);
    (void)p.Weight(now);
    const std::string once = WritePrior(p);
    if (WritePrior(ReadPrior(once)) != once) __builtin_trap();
  } catch (const tavrel::Error&) {
  }
  return 0;
}
