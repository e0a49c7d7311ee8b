// Threads with one owner that joins them. Start runs a function on a thread
// of its own; finished threads are joined on the next Start, the others when
// the owner calls StopAndJoin or destroys the group.
//
// Any thread may call Start. StopAndJoin from a thread of the group leaves
// that thread out: it is on its way out of its function (its owner is being
// ended from inside it) and touches nothing of the group after.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tavrel::live {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(stop) on a new thread; stop is requested by StopAndJoin.
  void Start(std::function<void(std::stop_token)> fn);
  // Requests every thread to stop and waits for them to end.
  void StopAndJoin();
  // Threads started and not yet joined (for tests).
  size_t Size() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  mutable std::mutex mu_;  // guards tasks_; never held while joining
  std::vector<Task> tasks_;
};

}  // namespace tavrel::live
