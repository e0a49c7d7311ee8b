// Fuzz entry point: decoding and suppression of model output rows of any
// values (NaN, infinities, huge logs), for a 64 x 64 model and a picture
// size taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vision/detect/decode.h"

using namespace tavrel::vision::detect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Anchor> grid = BuildGrid(64);
  if (size < 8) return 0;
  uint16_t w = 0, h = 0;
  float scale = 0;
  std::memcpy(&w, data, 2);
  std::memcpy(&h, data + 2, 2);
  std::memcpy(&scale, data + 4, 4);
  std::vector<float> rows(grid.size() * kRowValues);
  std::memcpy(rows.data(), data + 8, std::min(size - 8, rows.size() * sizeof(float)));
  for (bool all : {false, true}) {
    std::vector<Object> objs;
    Decode(rows, grid, Frame{scale, w, h}, 0.1f, all, objs);
    Suppress(objs, 0.45f, all);
  }
  return 0;
}
