// Fuzz entry point: a stored frame meta of any content (a damaged or edited
// database) read back; what reads must write the same text again after a
// second round trip, never crash or allocate from a count it announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "worker/frames/frame_meta_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto m = tavrel::worker::ParseFrameMeta({reinterpret_cast<const char*>(data), size});
  if (!m) return 0;
  const std::string text = tavrel::worker::FrameMetaText(*m);
  const auto again = tavrel::worker::ParseFrameMeta(text);
  if (!again || tavrel::worker::FrameMetaText(*again) != text) std::abort();
  return 0;
}
