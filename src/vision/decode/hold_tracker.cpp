#include "vision/decode/hold_tracker.h"

namespace tavrel::decode {

bool HeldPicture(int64_t this_fed_ms, int64_t next_fed_ms, int64_t newest_fed_ms, int64_t now_ms) {
  const int64_t since_newest = now_ms - newest_fed_ms;
  return since_newest >= 0 && since_newest < 15 && next_fed_ms - this_fed_ms >= 30;
}

HoldTracker::Cure HoldTracker::Step(bool held, int64_t now_ms, bool can_reopen) {
  if (!held) {
    run_ = 0;
    return Cure::kNone;
  }
  if (++run_ < kHeldRun) return Cure::kNone;
  run_ = 0;
  // A restart that did not cure it within 5 minutes means the stream itself
  // makes ffmpeg hold: the owner reopens it rather than restarting forever.
  if (restart_at_ms_ != 0 && now_ms - restart_at_ms_ < 300'000 && can_reopen) {
    restart_at_ms_ = 0;
    return Cure::kReopen;
  }
  restart_at_ms_ = now_ms;
  return Cure::kRestart;
}

}  // namespace tavrel::decode
