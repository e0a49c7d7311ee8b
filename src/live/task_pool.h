// The engine's executor: a fixed set of threads that run the tasks of live
// sessions (pointing a slot, closing one, fanning a camera's frames out to
// its viewers), so no viewer costs a thread of its own. Close stops taking
// tasks, lets the queued ones run and joins the threads; the owner calls it
// (or the destructor does) before anything the tasks use goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrel::live {

class TaskPool {
 public:
  explicit TaskPool(size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs fn on one of the threads; false (fn dropped) after Close. A task
  // that throws is logged and forgotten.
  bool Post(std::function<void()> fn);
  // Waits for the queued tasks, then joins. Idempotent; never from a task.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tasks of one owner run one at a time, in order, on a pool (an Asio-style
// strand): a camera's frames reach its viewers in order without a thread.
// Always owned by a shared_ptr; a queued drain keeps it alive.
class SerialTasks : public std::enable_shared_from_this<SerialTasks> {
 public:
  // At most `max_pending` tasks queued or running at once.
  explicit SerialTasks(TaskPool& pool, size_t max_pending = SIZE_MAX) : pool_(pool), max_pending_(max_pending) {}
  // False (fn dropped) when max_pending are queued or running, or when the
  // pool no longer runs tasks.
  bool Post(std::function<void()> fn);

 private:
  void Drain();
  TaskPool& pool_;
  const size_t max_pending_;
  std::mutex mu_;  // guards the fields below
  std::deque<std::function<void()>> queue_;
  size_t pending_ = 0;  // queued, and the one running
  bool running_ = false;
};

}  // namespace tavrel::live
