// One thread that runs functions at points in time of a base::Clock (so
// tests move time by hand). The thread starts with the first At: a queue
// that is never given a function holds none. Cancel never waits for a
// function that is already running: callers re-check their state under
// their own lock when the function runs, which keeps Cancel safe under that
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"

namespace tavrel::live {

class TimerQueue {
 public:
  // name: the thread's, as the system shows it (at most 15 characters).
  explicit TimerQueue(base::Clock& clock, const char* name = "timers");
  // Stops the thread; pending functions never run. Waits for the thread
  // unless called from one of its own functions.
  ~TimerQueue();

  // Runs fn on the queue's thread once `at_ms` (Unix ms on the clock) has
  // come. Returns an id for Cancel. Any thread; the first call starts the
  // queue's thread.
  uint64_t At(int64_t at_ms, std::function<void()> fn);
  void Cancel(uint64_t id);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread
  std::jthread thread_;           // guarded by state_->mu until the destructor
};

}  // namespace tavrel::live
