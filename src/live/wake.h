// Wake detection: notices that the machine slept and wakes every retry loop
// waiting on a back-off, so streams and the relay link reconnect at once.
//
// The wake signal is process-wide. A waiter takes the current signal with
// Woken() before it starts waiting; NotifyWake fires that signal and puts a
// fresh one in its place, so a wake that comes after the waiter took the
// signal still reaches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/clock.h"

namespace tavrel::live {

// The current wake signal (fired by the next NotifyWake).
std::stop_token Woken();
void NotifyWake();

// Waits `d` on `clock`; returns early (false) when either token is stopped,
// true when the whole time passed.
bool SleepUnless(base::Clock& clock, base::Millis d, std::stop_token a, std::stop_token b = {});
// The same, until `clock` reads at_ms.
bool SleepUntilUnless(base::Clock& clock, int64_t at_ms, std::stop_token a, std::stop_token b = {});

// The two clocks that tell a sleep of the machine: one that stops while it
// sleeps, and one that goes on. On Linux: CLOCK_MONOTONIC and CLOCK_BOOTTIME.
class SleepClocks {
 public:
  virtual ~SleepClocks() = default;
  virtual int64_t AwakeNs() const = 0;  // stops during a suspend
  virtual int64_t TotalNs() const = 0;  // counts a suspend too
};
SleepClocks& SystemSleepClocks();

using WakeFn = std::function<void(std::chrono::nanoseconds slept)>;

// The sleep check, ticked by its owner (the hub every 5 s with a 30 s
// threshold, as a job of its timer queue): Tick compares how far the two clocks moved since the last
// tick (or construction), and when the total moved more than `threshold`
// beyond the awake time, calls NotifyWake and returns that excess. Not
// thread-safe: ticks never overlap.
class SleepWatch {
 public:
  explicit SleepWatch(std::chrono::nanoseconds threshold, const SleepClocks& clocks = SystemSleepClocks());
  std::optional<std::chrono::nanoseconds> Tick();

 private:
  const std::chrono::nanoseconds threshold_;
  const SleepClocks& clocks_;
  int64_t last_awake_, last_total_;
};

}  // namespace tavrel::live
