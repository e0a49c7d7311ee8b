// Fuzz entry point: still pictures from outside (JPEG and PNG bytes) through
// the header reader and the decoders, with the 4-megapixel limit callers use
// for camera snapshots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vision/img/still.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::img;
  constexpr int64_t kLimit = 4'000'000;
  const ByteView bytes(data, size);
  (void)ReadStillHeader(bytes);
  if (const auto rgb = FromImage(bytes, kLimit)) {
    // What decodes was within the limit by its header.
    if (rgb->w() * rgb->h() > kLimit) std::abort();
  }
  if (const auto planes = DecodeJpegPlanes(bytes, kLimit)) (void)FromJpegPlanes(*planes);
  return 0;
}
