// The CS2 transport's fixed conditions. Callers test them with
// tavrel::Error::Is, also when wrapped.
#pragma once

#include "base/error.h"

namespace tavrel::provider::mihome::miss::cs2 {

// The deadline set with SetDeadline (or the 5 s handshake limit) passed.
inline constexpr Sentinel kErrTimeout{"cs2: i/o timeout"};
// Close was called.
inline constexpr Sentinel kErrClosed{"cs2: use of closed connection"};
// A command record shorter than its 4-byte id; the next read reads on.
inline constexpr Sentinel kErrShortCommand{"cs2: short command"};
// The camera announced a record longer than kMaxRecord; ends the connection.
inline constexpr Sentinel kErrRecordTooLarge{"cs2: record too large"};
// A TCP frame announced a message longer than a CS2 message can be.
inline constexpr Sentinel kErrFrameTooLong{"cs2: tcp: buffer too small"};
// The command was sent five times, a second apart, without its acknowledgement.
inline constexpr Sentinel kErrNotAcknowledged{"cs2: can't send command"};

}  // namespace tavrel::provider::mihome::miss::cs2
