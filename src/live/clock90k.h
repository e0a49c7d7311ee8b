// The 90 kHz time of the media graph: RTP timestamps for cameras whose frames
// carry no usable time of their own (RFC 3551 §5: video clocks at 90 kHz).
// Read from a base::Clock so tests move it by hand.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace tavrel::live {

// A millisecond time in 90 kHz units, kept to 32 bits as RTP timestamps are
// (it wraps about every 13 hours, which RTP receivers expect).
inline uint32_t MsTo90k(int64_t ms) { return static_cast<uint32_t>(static_cast<uint64_t>(ms) * 90u); }

// The clock's current time in 90 kHz units.
uint32_t Now90k(const base::Clock& clock);

}  // namespace tavrel::live
