// Viewer signature texts from arbitrary bytes: parsed or refused with
// tavrel::Error, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sharing/viewer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::sharing;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    ViewerSig s = ParseViewerSig(text);
    if (s.unix_s < 0) std::abort();
  } catch (const tavrel::Error&) {
  }
  return 0;
}
