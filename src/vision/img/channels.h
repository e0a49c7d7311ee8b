// Packed 3-byte pixels taken apart sixteen at a time, for the loops that
// work on one channel at a time (luma, model input planes).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/vector_shuffle.h"

namespace tavrel::img {

typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Bytes I... (each below 48) of the 48 at p, in two steps: those of the
// first 32, then those of the last 16 beside them. N is 0 to 15.
template <int... I, size_t... N>
[[gnu::always_inline]] inline Bytes16 Pick48(const uint8_t* p, std::index_sequence<N...>) {
  static_assert(sizeof...(I) == 16 && sizeof...(N) == 16);
  Bytes16 a, b, c;
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 16, 16);
  std::memcpy(&c, p + 32, 16);
  const Bytes16 first = TAVREL_SHUFFLE(Bytes16, a, b, (I < 32 ? I : 0)...);
  return TAVREL_SHUFFLE(Bytes16, first, c, (I < 32 ? int(N) : I - 16)...);
}

// Byte c of each of the 16 pixels of the 48 bytes at p, for c = 0, 1, 2.
[[gnu::always_inline]] inline std::array<Bytes16, 3> Channels16(const uint8_t* p) {
  constexpr auto lanes = std::make_index_sequence<16>{};
  return {Pick48<0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45>(p, lanes),
          Pick48<1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 46>(p, lanes),
          Pick48<2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35, 38, 41, 44, 47>(p, lanes)};
}

}  // namespace tavrel::img
