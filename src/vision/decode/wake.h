// A wake-up for a task that sleeps on a base::Clock: Notify cuts its current
// (or next) sleep short, so one wait covers "time reached" and "something
// arrived" on the real clock and on a FakeClock alike.
//
// On the real clock a wait and a wake allocate nothing (a condition
// variable); on any other clock the sleep goes through the clock with a stop
// source, renewed after each wake that cut one short.
#pragma once

#include <condition_variable>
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

  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::stop_source source_;    // cuts a sleep on another clock short
  bool source_fired_ = false;  // source_ was used up: the next such sleep needs a new one
  int clock_sleepers_ = 0;     // sleeping through another clock now
  bool pending_ = false;
};

}  // namespace tavrel::decode
