// RTP sequence arithmetic, and the big-endian field helpers the RTP and
// RTCP code reads and writes with.
#pragma once

#include <cstdint>

#include "base/big_endian.h"

namespace tavrel::webrtc {

using base::Get16;
using base::Get24;
using base::Get32;
using base::Put16;
using base::Put24;
using base::Put32;

// True when sequence number a comes after b, modulo 2^16 (RFC 3550 style).
inline bool SeqNewer(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

}  // namespace tavrel::webrtc
