#include "codec/bit_writer.h"

#include <bit>

namespace tavrel::codec {

void BitWriter::Bits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i, ++bits_) {
    if ((bits_ & 7) == 0) out_.push_back(0);
    if ((value >> i) & 1) out_.back() |= uint8_t(0x80 >> (bits_ & 7));
  }
}

void BitWriter::Ue(uint32_t value) {
  // k zero bits, then the k + 1 bits of value + 1 (which needs up to 33 bits).
  const uint64_t v = uint64_t{value} + 1;
  const int k = std::bit_width(v) - 1;
  Bits(0, k);
  if (k == 32) {
    Bits(1, 1);
    Bits(uint32_t(v), 32);
  } else {
    Bits(uint32_t(v), k + 1);
  }
}

base::Bytes AddEmulationPrevention(ByteView rbsp) {
  base::Bytes out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // 00 00 followed by 00..03 would read as a start code or as emulation
    // prevention itself.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

}  // namespace tavrel::codec
