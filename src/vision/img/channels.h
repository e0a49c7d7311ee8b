// Packed 3-byte pixels taken apart sixteen at a time, for the loops that
// work on one channel at a time (luma, model input planes).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "base/vector_shuffle.h"

namespace tavrel::img {

typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Byte c of each of the 16 pixels of the 48 bytes at p, for c = 0, 1, 2.
[[gnu::always_inline]] inline std::array<Bytes16, 3> Channels16(const uint8_t* p) {
  Bytes16 a, b, c;
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 16, 16);
  std::memcpy(&c, p + 32, 16);
  // Channel k of pixel j is byte 3j + k of the 48: in a, b or c.
  const Bytes16 r0 = TAVREL_SHUFFLE(Bytes16, a, b, 0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 0, 0, 0, 0, 0);
  const Bytes16 g0 = TAVREL_SHUFFLE(Bytes16, a, b, 1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 0, 0, 0, 0, 0);
  const Bytes16 b0 = TAVREL_SHUFFLE(Bytes16, a, b, 2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 0, 0, 0, 0, 0, 0);
  return {TAVREL_SHUFFLE(Bytes16, r0, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29),
          TAVREL_SHUFFLE(Bytes16, g0, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30),
          TAVREL_SHUFFLE(Bytes16, b0, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31)};
}

}  // namespace tavrel::img
