// Unix-millisecond time and an injectable clock.
//
// Code that depends on time takes a Clock& so tests can move time by hand
// (FakeClock) instead of sleeping. Times are int64 Unix milliseconds, UTC.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tavrel::base {

using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in Unix milliseconds.
  virtual int64_t NowMs() const = 0;
  // Wall-clock time in Unix nanoseconds, for latencies finer than a
  // millisecond. A clock without a finer source (FakeClock) reads NowMs.
  virtual int64_t NowNs() const { return NowMs() * 1'000'000; }
  // Waits until `d` has passed on this clock. Returns false as soon as stop
  // is requested (the wait was cut short), true otherwise.
  virtual bool SleepFor(Millis d, std::stop_token stop) = 0;
  // Waits until this clock reads at_ms. Unlike a SleepFor of a span read
  // earlier, it cannot overshoot when the clock moved before the wait began.
  virtual bool SleepUntil(int64_t at_ms, std::stop_token stop) {
    return SleepFor(Millis(std::max<int64_t>(0, at_ms - NowMs())), stop);
  }
};

// The real clock: system time and real, interruptible sleeps.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake when Advance carries the
// time past their deadline, or when stopped.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'700'000'000'000);
  int64_t NowMs() const override;
  bool SleepFor(Millis d, std::stop_token stop) override;
  bool SleepUntil(int64_t at_ms, std::stop_token stop) override;

  void Advance(Millis d);
  void Set(int64_t now_ms);
  // Blocks until at least n callers are inside SleepFor, so a test can
  // advance time knowing the code under test is waiting on it.
  void WaitForSleepers(int n);
  // Blocks until the n-th call of SleepFor (counting from 1) has begun and
  // returns the duration it asked for: how a test reads a back-off schedule.
  Millis WaitForSleepCall(int n);
  // How many times SleepFor has been called so far.
  int SleepCalls() const;

 private:
  bool SleepLocked(std::unique_lock<std::mutex>& lock, int64_t deadline, Millis asked, std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t now_ms_;
  int sleepers_ = 0;
  std::vector<Millis> requested_;
};

}  // namespace tavrel::base
