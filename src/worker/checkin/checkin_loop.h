// The check-in loop: every kCheckinTick on the worker's clock, first one
// kCheckinTick after it starts, it drives the presence step. It runs in the
// worker's task group and ends when the group's token stops (the run's
// stop, and a factory reset, both stop the group).
//
// Threads: Run is the loop's one task; Tick may be called by tests instead.
#pragma once

#include <functional>
#include <stop_token>

#include "base/clock.h"

namespace tavrel::worker {

inline constexpr base::Millis kCheckinTick{10'000};

struct CheckinLoopOptions {
  base::Clock* clock = nullptr;
  // The presence step; empty does nothing.
  std::function<void()> presence_tick = {};
};

class CheckinLoop {
 public:
  explicit CheckinLoop(CheckinLoopOptions options) : o_(std::move(options)) {}

  // Ticks until stop; once.
  void Run(std::stop_token stop);
  // One round of the loop's work, in order.
  void Tick();

 private:
  CheckinLoopOptions o_;
};

}  // namespace tavrel::worker
