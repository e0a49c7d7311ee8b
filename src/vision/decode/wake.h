// A wake-up for a task that sleeps on a base::Clock: Notify cuts its current
// (or next) sleep short, so one wait covers "time reached" and "something
// arrived" on the real clock and on a FakeClock alike.
#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace tavrel::decode {

class Wake {
 public:
  void Notify();
  // Sleeps until at_ms on the clock, a Notify (one that came before the call
  // counts) or a stop request. True when a Notify ended it (and is taken).
  bool SleepUntil(base::Clock& clock, int64_t at_ms, const std::stop_token& stop);

 private:
  bool TakeLocked();

  std::mutex mu_;  // guards source_, pending_
  std::stop_source source_;
  bool pending_ = false;
};

}  // namespace tavrel::decode
