// Turns per-picture raised-hand answers into one event per hold: the hand
// must stay up for the hold time, with no lowered stretch over 300 ms and
// no gap between raised pictures over 1 s. One Hold per track, used only by
// its camera's analysis task. Times are the caller's picture times (Unix
// ms); nothing reads a clock. `Hold{}` clears everything.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrel::vision::gesture {

class Hold {
 public:
  // How long the hand must stay up; 0 or less means 1.5 s.
  std::chrono::milliseconds hold{0};

  // True exactly once per hold, at the picture that completes it.
  bool Update(int64_t t_ms, bool raised);
  // When the current hold began; 0 when none is running.
  int64_t Since() const { return start_ms_; }

 private:
  bool running_ = false;
  int64_t start_ms_ = 0;
  int64_t last_up_ms_ = 0;
  bool fired_ = false;
};

}  // namespace tavrel::vision::gesture
