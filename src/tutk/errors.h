// The TUTK transport's fixed conditions. Callers test them with
// tavrel::Error::Is, also when wrapped.
#pragma once

#include "base/error.h"

namespace tavrel::tutk {

// The socket's deadline (the 5 s of Dial, or one set with SetDeadline) passed.
inline constexpr Sentinel kErrTimeout{"tutk: i/o timeout"};
// Close was called.
inline constexpr Sentinel kErrClosed{"tutk: use of closed connection"};
// The receive task ended because the reader let 100 frames pile up.
inline constexpr Sentinel kErrFrameQueueFull{"tutk: frame queue full"};
// The command was sent five times, a second apart, without acknowledgement.
inline constexpr Sentinel kErrNotAcknowledged{"tutk: can't send command"};
// Version-25 sessions have no frame message: the hub cannot send media.
inline constexpr Sentinel kErrNoFrameMessage{"tutk: this camera's session cannot carry frames from the hub"};

}  // namespace tavrel::tutk
