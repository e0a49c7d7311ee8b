// Timed waits on a socket for the CS2 links: the deadlines above them run on
// a base::Clock, so waits are short slices after which the caller looks at
// its clock again.
#pragma once

#include <chrono>

namespace tavrel::provider::mihome::miss::cs2 {

// The longest a link waits on its socket before its caller checks the clock,
// Close and the deadline again.
inline constexpr std::chrono::milliseconds kWaitSlice{20};

// Waits up to `wait` until fd is readable (or, with `for_write`, writable).
// True when it is, or has an error to report on the next call.
bool WaitReady(int fd, bool for_write, std::chrono::milliseconds wait);

}  // namespace tavrel::provider::mihome::miss::cs2
