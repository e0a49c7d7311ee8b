#include "worker/hub/drain_task.h"

namespace tavrel::worker {

void DrainTask::Kick() {
  std::lock_guard lock(mu_);
  again_ = true;
  StartLocked();
}

void DrainTask::Arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
  StartLocked();
}

void DrainTask::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void DrainTask::StartLocked() {
  if (!armed_ || closed_ || running_ || !again_) return;
  running_ = true;
  again_ = false;
  // Under the lock: Close cannot slip in between and leave a task started
  // on an owner that is going.
  try {
    start_([self = shared_from_this()](std::stop_token stop) { self->Drain(stop); });
  } catch (...) {
    running_ = false;
    again_ = true;  // the next kick tries again
    throw;
  }
}

void DrainTask::Drain(std::stop_token stop) {
  for (;;) {
    if (!stop.stop_requested()) drain_(stop);
    std::lock_guard lock(mu_);
    // Something queued after the drain last looked gets another round.
    if (again_ && !closed_ && !stop.stop_requested()) {
      again_ = false;
      continue;
    }
    running_ = false;
    return;
  }
}

}  // namespace tavrel::worker
