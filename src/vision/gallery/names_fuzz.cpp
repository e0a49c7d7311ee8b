// Names come from the API: cleaning and both case mappings take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "vision/gallery/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    std::string clean = tavrel::gallery::CleanName(text);
    tavrel::gallery::LowerSimple(clean);
    tavrel::gallery::FoldSimple(clean);
  } catch (const tavrel::Error&) {
    // Refused names are the expected outcome for most inputs.
  }
  return 0;
}
