#include "codec/bit_reader.h"

namespace tavrel::codec {

base::Bytes RemoveEmulationPrevention(ByteView unit) {
  base::Bytes out;
  out.reserve(unit.size());
  int zeros = 0;
  for (uint8_t b : unit) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

uint32_t BitReader::Bits(int n) {
  if (n < 0 || n > 32 || pos_ + uint64_t(n) > uint64_t(data_.size()) * 8) {
    ok_ = false;
    pos_ = uint64_t(data_.size()) * 8;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++pos_) v = v << 1 | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
  return v;
}

void BitReader::Skip(int64_t n) {
  if (n < 0 || pos_ + uint64_t(n) > uint64_t(data_.size()) * 8) {
    ok_ = false;
    pos_ = uint64_t(data_.size()) * 8;
    return;
  }
  pos_ += uint64_t(n);
}

uint32_t BitReader::Ue() {
  int zeros = 0;
  while (ok_ && Bits(1) == 0) {
    if (++zeros > 31) {
      ok_ = false;
      return 0;
    }
  }
  if (!ok_) return 0;
  const uint64_t v = (uint64_t(1) << zeros) - 1 + Bits(zeros);
  if (v > UINT32_MAX) {
    ok_ = false;
    return 0;
  }
  return uint32_t(v);
}

int32_t BitReader::Se() {
  const uint32_t k = Ue();
  const int64_t v = (k & 1) ? (int64_t(k) + 1) / 2 : -(int64_t(k) / 2);
  return int32_t(v);
}

}  // namespace tavrel::codec
