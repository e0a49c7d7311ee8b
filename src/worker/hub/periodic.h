// The hub's periodic work on one shared timer queue. A job is due at a
// point of the clock; when due, its body runs as a task of the group (a
// thread that ends with the body) and says when it is due again. Between
// runs a job holds no thread, so the hub's background loops together cost
// the queue's one thread, started with the first job.
//
// Threads: Start and Stop from any thread. A job's body never overlaps
// itself. After Stop, or once the group's token is stopped, no body starts;
// a body already running gets the group's token and goes on until it
// returns. Stop must run before the group is destroyed (the destructor
// does it), and never from a body.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"

namespace tavrel::live {
class TimerQueue;
}

namespace tavrel::worker {

class TaskGroup;

class Periodic {
 public:
  // A body returns the wait until its next run, or nothing to end its job.
  using Body = std::function<std::optional<base::Millis>(std::stop_token)>;

  // Both outlive this.
  Periodic(base::Clock& clock, TaskGroup& tasks);
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Runs body once `first` has passed, then after each wait it returns.
  void Start(base::Millis first, Body body);
  // Runs fn once `first` has passed, then `period` after each run ended.
  void Every(base::Millis first, base::Millis period, std::function<void(std::stop_token)> fn);
  // No body starts after this; waits for the queue's thread.
  void Stop();

 private:
  struct Job;
  void Schedule(const std::shared_ptr<Job>& job, base::Millis after);
  void Due(const std::shared_ptr<Job>& job);

  base::Clock& clock_;
  TaskGroup& tasks_;
  std::mutex mu_;  // guards stopped_ and queue_
  bool stopped_ = false;
  std::unique_ptr<live::TimerQueue> queue_;  // made with the first job
};

}  // namespace tavrel::worker
