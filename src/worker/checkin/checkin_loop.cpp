#include "worker/checkin/checkin_loop.h"

namespace tavrel::worker {

void CheckinLoop::Run(std::stop_token stop) {
  // Each round is due a period after the previous one was due, not after
  // it ended, so a slow round does not push the rest back.
  int64_t due = o_.clock->NowMs() + kCheckinTick.count();
  while (o_.clock->SleepUntil(due, stop)) {
    Tick();
    due += kCheckinTick.count();
    // A clock that jumped (set forward, or back) starts the period afresh.
    const int64_t now = o_.clock->NowMs();
    if (due <= now || due > now + kCheckinTick.count()) due = now + kCheckinTick.count();
  }
}

void CheckinLoop::Tick() {
  // Presence first: the later steps read the check-ins it finalises.
  if (o_.presence_tick) o_.presence_tick();
  if (o_.prune) o_.prune();
  // Last, so a check-in the presence step just wrote counts.
  if (o_.missing_rules) o_.missing_rules();
}

}  // namespace tavrel::worker
