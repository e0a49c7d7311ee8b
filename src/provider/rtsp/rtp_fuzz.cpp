// Fuzz entry point: an RTP packet from a camera.
#include <cstddef>
#include <cstdint>
#include <span>

#include "provider/rtsp/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto p = tavrel::provider::rtsp::ParseRtp(std::span<const uint8_t>(data, size))) {
    volatile uint8_t sink = 0;
    for (uint8_t b : p->payload) sink = sink ^ b;
  }
  return 0;
}
