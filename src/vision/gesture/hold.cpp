#include "vision/gesture/hold.h"

#include "base/elapsed.h"

namespace tavrel::vision::gesture {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultHold = 1500ms;
// A raised picture this long after the last one starts over: the arm came
// down unseen.
constexpr int64_t kMaxGapMs = 1000;
// A lowered stretch this long ends the hold; a shorter one is a blink of
// the pose estimate.
constexpr int64_t kMaxDownMs = 300;

}  // namespace

bool Hold::Update(int64_t t_ms, bool raised) {
  const int64_t need = (hold > 0ms ? hold : kDefaultHold).count();
  if (raised) {
    if (running_ && base::ElapsedMs(t_ms, last_up_ms_) > kMaxGapMs) {
      running_ = false;
      fired_ = false;
    }
    if (!running_) {
      running_ = true;
      start_ms_ = t_ms;
    }
    last_up_ms_ = t_ms;
    if (!fired_ && base::ElapsedMs(t_ms, start_ms_) >= need) {
      fired_ = true;
      return true;
    }
    return false;
  }
  if (running_ && base::ElapsedMs(t_ms, last_up_ms_) > kMaxDownMs) {
    running_ = false;
    start_ms_ = 0;
    fired_ = false;
  }
  return false;
}

}  // namespace tavrel::vision::gesture
