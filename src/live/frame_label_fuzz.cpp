// Channel labels come from the viewer: parse any bytes without a fault, and
// a label taken must name a camera id in normal form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "live/frame_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto label = tavrel::live::ParseFrameLabel(text);
  if (label.ok && !tavrel::live::ValidDID(label.did)) std::abort();
  tavrel::live::ParseFrameHeader({data, size});
  return 0;
}
