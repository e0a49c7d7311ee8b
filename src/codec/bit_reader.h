// A bounds-checked reader of the bits of a NAL unit's payload (RBSP), with
// the Exp-Golomb codes parameter sets use. Reading past the end never
// touches memory outside the payload: it sets the failure flag and yields 0,
// so a parser reads on and checks ok() once at the end.
#pragma once

#include <cstdint>

#include "codec/nal.h"

namespace tavrel::codec {

// The unit's bytes with every emulation-prevention byte (the 03 of 00 00 03)
// removed.
base::Bytes RemoveEmulationPrevention(ByteView unit);

class BitReader {
 public:
  explicit BitReader(ByteView rbsp) : data_(rbsp) {}

  uint32_t Bits(int n);  // n in 0..32
  bool Flag() { return Bits(1) != 0; }
  void Skip(int64_t n);
  uint32_t Ue();  // unsigned Exp-Golomb; values beyond 32 bits fail
  int32_t Se();

  bool ok() const { return ok_; }
  uint64_t pos() const { return pos_; }  // bits read or skipped so far
  void Seek(uint64_t pos) { pos_ = pos; }  // a position pos() gave

 private:
  ByteView data_;
  uint64_t pos_ = 0;  // in bits
  bool ok_ = true;
};

}  // namespace tavrel::codec
