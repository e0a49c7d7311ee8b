// Fuzz entry point: the motion detector and the size gate over pictures and
// packet sizes of any shape. The first two bytes give a picture size (each
// side 0..255), the next two the grid; the rest are the pixels, fed as one picture after another
// (the last may be short), then read again as packet sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "vision/motion/detector.h"
#include "vision/motion/size_gate.h"

using namespace tavrel::vision::motion;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int64_t w = data[0], h = data[1];
  const int64_t grid = 1 + (data[2] ^ data[3]) % 32;
  std::span<const uint8_t> rest(data + 4, size - 4);
  Detector d(Config{.grid_w = int(grid), .grid_h = int(grid), .warmup_frames = 1});
  const size_t frame = size_t(std::max<int64_t>(w * h * 3, 1));
  int64_t t = 0;
  for (size_t at = 0; at < rest.size(); at += frame) {
    const Result& r = d.Update(t += 33, w, h, rest.subspan(at, std::min(frame, rest.size() - at)));
    for (const auto& region : r.regions) (void)d.Occupied(r.mask, w, h, region);
  }
  SizeGate g(SizeGateConfig{.min_samples = 2});
  for (size_t at = 0; at + 8 <= rest.size(); at += 8) {
    int64_t v = 0;
    std::memcpy(&v, rest.data() + at, 8);
    (void)g.Observe(v >> 20, v, false);
  }
  return 0;
}
