// The check-in loop: every kCheckinTick on the worker's clock, first one
// kCheckinTick after it starts, it drives the presence step, then the
// prunes, then the missing-check-in rules. It is a job of the worker's
// periodic work and ends when that stops or its group's token stops (the
// run's stop, and a factory reset, both stop the group).
//
// Threads: rounds never overlap; Tick may be called by tests instead.
#pragma once

#include <functional>

#include "base/clock.h"

namespace tavrel::worker {

class Periodic;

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

  // Ticks as a job of periodic until it stops; once.
  void Start(Periodic& periodic);
  // One round of the loop's work, in order.
  void Tick();

 private:
  CheckinLoopOptions o_;
};

}  // namespace tavrel::worker
