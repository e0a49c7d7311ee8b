// The writer beside BitReader: bits appended most significant first, with
// the Exp-Golomb code of parameter sets. Used to rewrite parameter sets.
#pragma once

#include <cstdint>

#include "codec/nal.h"

namespace tavrel::codec {

// The payload with an emulation-prevention byte 03 put before every 00, 01,
// 02 or 03 that follows two 00 bytes (the inverse of
// RemoveEmulationPrevention).
base::Bytes AddEmulationPrevention(ByteView rbsp);

class BitWriter {
 public:
  void Bits(uint32_t value, int n);  // the low n bits of value, n in 0..32
  void Flag(bool bit) { Bits(bit ? 1 : 0, 1); }
  void Ue(uint32_t value);  // unsigned Exp-Golomb

  uint64_t bit_count() const { return bits_; }
  // The bytes so far; a partial last byte is padded with zero bits.
  const base::Bytes& bytes() const { return out_; }

 private:
  base::Bytes out_;
  uint64_t bits_ = 0;
};

}  // namespace tavrel::codec
