// Test helper: a clock over a FakeClock that knows whether a task sleeps on
// it and until when, so a test can move time exactly to each wake-up of a
// PTZ burst, and waits with a limit for the burst to go quiet.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"

namespace tavrel::worker {

class SleepWatch final : public base::Clock {
 public:
  explicit SleepWatch(base::FakeClock& clock) : clock_(clock) {}
  int64_t NowMs() const override { return clock_.NowMs(); }
  bool SleepFor(base::Millis d, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      deadline_ = clock_.NowMs() + d.count();
    }
    const bool slept = clock_.SleepFor(d, stop);
    std::lock_guard lock(mu_);
    deadline_.reset();
    return slept;
  }
  // When the sleeper wakes; none while nobody sleeps on this clock.
  std::optional<int64_t> Deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }

 private:
  base::FakeClock& clock_;
  mutable std::mutex mu_;
  std::optional<int64_t> deadline_;  // guarded by mu_
};

// Polls until done() holds, at most 10 s of real time (a fault fails fast).
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Moves the fake clock to `to_ms`, stopping at every wake-up of the task
// sleeping on `watch` and waiting for it to settle (sleep again, or be
// quiet by `quiet`) before moving on.
inline void RunTo(base::FakeClock& clock, SleepWatch& watch, int64_t to_ms, const std::function<bool()>& quiet) {
  for (;;) {
    const bool settled = WaitUntil([&] {
      const auto d = watch.Deadline();
      return (d && *d > clock.NowMs()) || quiet();
    });
    ASSERT_TRUE(settled) << "the burst did not settle";
    const int64_t now = clock.NowMs();
    if (now >= to_ms) return;
    const auto d = watch.Deadline();
    clock.Advance(base::Millis((d && *d > now ? std::min(*d, to_ms) : to_ms) - now));
  }
}

}  // namespace tavrel::worker
