#include "worker/checkin/checkin_loop.h"

#include "worker/hub/periodic.h"

namespace tavrel::worker {

void CheckinLoop::Start(Periodic& periodic) {
  // Each round is due a period after the previous one was due, not after
  // it ended, so a slow round does not push the rest back.
  periodic.Start(
      kCheckinTick,
      [this, due = o_.clock->NowMs() + kCheckinTick.count()](std::stop_token) mutable -> std::optional<base::Millis> {
        Tick();
        due += kCheckinTick.count();
        // A clock that jumped (set forward, or back) starts the period afresh.
        const int64_t now = o_.clock->NowMs();
        if (due <= now || due > now + kCheckinTick.count()) due = now + kCheckinTick.count();
        return base::Millis(due - now);
      });
}

void CheckinLoop::Tick() {
  // Presence first: the later steps read the check-ins it finalises.
  if (o_.presence_tick) o_.presence_tick();
  if (o_.prune) o_.prune();
  // Last, so a check-in the presence step just wrote counts.
  if (o_.missing_rules) o_.missing_rules();
}

}  // namespace tavrel::worker
