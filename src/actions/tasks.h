// Counted background tasks of the executor (escalation jobs, picture
// uploads): each on a thread of its own with the group's stop token. Wait
// blocks until none runs; the destructor asks them to stop and joins them.
// Threads of finished tasks are joined as later ones start, so a long-lived
// group holds only the threads that still run. Any thread may call.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavrel::actions {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // An exception escaping fn is logged ("task failed") and ends that task.
  void Start(std::function<void(std::stop_token)> fn);
  void Wait();
  int Running() const;

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  void JoinDoneLocked(std::unique_lock<std::mutex>& lock);

  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;  // guarded by mu_
  int running_ = 0;        // guarded by mu_
};

}  // namespace tavrel::actions
