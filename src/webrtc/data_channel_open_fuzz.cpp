// Fuzz entry point: the data channel open message from the viewer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/data_channel_open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::webrtc;
  auto open = ParseDataChannelOpen(std::span<const uint8_t>(data, size));
  if (open) (void)SerializeDataChannelOpen(*open);
  return 0;
}
