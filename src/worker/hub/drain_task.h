// A queue's consumer that holds no thread while the queue is empty: Kick,
// after something was queued, makes sure a drain runs after the call. It
// starts one as a task unless one runs, in which case that one drains once
// more. A drain takes what is queued without waiting and returns when
// nothing is left (or its stop token fired).
//
// Kicks before Arm are remembered and drained when Arm comes; after Close
// no drain starts and a kick does nothing, so hooks that outlive the owner
// (stream status hooks, audio taps) may keep kicking. Drains run on the
// owner's task group, which joins them.
//
// Threads: any. Kick never waits for a drain; the lock is held only to
// decide and to start the task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tavrel::worker {

class DrainTask : public std::enable_shared_from_this<DrainTask> {
 public:
  using Task = std::function<void(std::stop_token)>;
  // start runs a task on the owner's group; drain consumes what is queued.
  DrainTask(std::function<void(Task)> start, Task drain) : start_(std::move(start)), drain_(std::move(drain)) {}

  void Kick();
  void Arm();
  // Before the owner goes; a drain already running finishes in its group.
  void Close();

 private:
  void StartLocked();
  void Drain(std::stop_token stop);

  const std::function<void(Task)> start_;
  const Task drain_;
  std::mutex mu_;  // guards what follows
  bool armed_ = false, closed_ = false;
  bool running_ = false;  // a drain task is on
  bool again_ = false;    // kicked since the running drain began, or before Arm
};

}  // namespace tavrel::worker
