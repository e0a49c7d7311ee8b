#include "worker/hub/periodic.h"

#include "live/timer_queue.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {

struct Periodic::Job {
  Body body;
};

Periodic::Periodic(base::Clock& clock, TaskGroup& tasks) : clock_(clock), tasks_(tasks) {}

Periodic::~Periodic() { Stop(); }

void Periodic::Start(base::Millis first, Body body) { Schedule(std::make_shared<Job>(Job{std::move(body)}), first); }

void Periodic::Every(base::Millis first, base::Millis period, std::function<void(std::stop_token)> fn) {
  Start(first, [period, fn = std::move(fn)](std::stop_token stop) -> std::optional<base::Millis> {
    fn(stop);
    return period;
  });
}

void Periodic::Stop() {
  std::unique_ptr<live::TimerQueue> queue;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue.swap(queue_);
  }
  // Joined after the lock: a due job on the queue's thread may be waiting
  // for it, and finds the stop.
}

void Periodic::Schedule(const std::shared_ptr<Job>& job, base::Millis after) {
  std::lock_guard lock(mu_);
  if (stopped_ || tasks_.token().stop_requested()) return;
  if (!queue_) queue_ = std::make_unique<live::TimerQueue>(clock_);
  queue_->At(clock_.NowMs() + after.count(), [this, job] { Due(job); });
}

void Periodic::Due(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // The body runs on a task of its own: a slow one (a camera refresh, a
  // clock check over the network) holds up no other job.
  tasks_.Start([this, job](std::stop_token stop) {
    if (stop.stop_requested()) return;
    if (auto next = job->body(stop)) Schedule(job, *next);
  });
}

}  // namespace tavrel::worker
