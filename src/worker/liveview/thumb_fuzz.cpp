// Fuzz entry: any bytes as an event snapshot shrunk to a thumbnail.
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "worker/liveview/thumbs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)tavrel::worker::RenderThumb(tavrel::base::Bytes(data, data + size), 16);
  } catch (const tavrel::Error&) {
  }
  return 0;
}
