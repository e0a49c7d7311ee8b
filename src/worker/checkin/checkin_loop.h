// The check-in loop: every kCheckinTick on the worker's clock, first one
// kCheckinTick after it starts, it drives the presence step, then the
// prunes, then the missing-check-in rules. It runs in the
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
  // The steps of a round, in this order; empty ones do nothing.
  std::function<void()> presence_tick = {};
  std::function<void()> prune = {};
  std::function<void()> missing_rules = {};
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
