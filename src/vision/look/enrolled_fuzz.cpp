// Fuzz entry point: Enrolled over arbitrary sample bytes, as a skeleton
// sample and as a body sample (without models, so the picture path stops
// after decoding is refused for lack of a describer).
#include <cstddef>
#include <cstdint>
#include <span>

#include "vision/look/enrolled.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  gallery::Sample s;
  s.id = "smp_0";
  s.created_at = 1'766'000'000;
  for (const char* type : {"skeleton", "body"}) {
    s.type = type;
    auto t = look::Enrolled("per_0", std::span(data, size), nullptr, s);
    if (t && t->samples.size() != 1) __builtin_trap();
  }
  return 0;
}
