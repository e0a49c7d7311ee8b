// The worker's sentinel errors; callers test them with Error::Is.
#pragma once

#include "base/error.h"

namespace tavrel::worker {

// Run ended by a completed factory reset: the caller builds a new worker.
inline constexpr Sentinel kErrReset{"worker: reset"};
// Run ended because an update was installed.
inline constexpr Sentinel kErrRestart{"worker: restarting for an update"};
// The API listener's TLS check refused a client.
inline constexpr Sentinel kErrNotOwner{"worker: client certificate is not the owner's"};
// Reset was asked with a wrong confirmation or an unknown level.
inline constexpr Sentinel kErrBadReset{"worker: bad reset request"};
// A factory reset could not wipe the data directory; the text goes on with
// ": " and the wipe's errors.
inline constexpr Sentinel kErrResetIncomplete{"worker: reset incomplete"};
// The stored owner device list does not decode. It is never read as an
// empty list: the next edit would write that back and every listed device
// would be lost.
inline constexpr Sentinel kErrDevicesUnreadable{"worker: stored owner device list is unreadable"};
// A new owner device while the list is full.
inline constexpr Sentinel kErrTooManyDevices{"worker: too many owner devices"};
// A "playback:" id that names no session of the asking viewer.
inline constexpr Sentinel kErrNoPlayback{"no such playback session"};

}  // namespace tavrel::worker
