// The worker's one task group: every loop, the serving threads, the sleep
// watch and every background task of a run start here, each on a thread of
// its own that gets the group's stop token. Stop asks them all to end;
// Wait gives them a bounded time to do so; the destructor stops and joins
// whatever is left, so no task outlives the worker it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tavrel::worker {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread with the group's stop token. An exception
  // escaping fn is logged as "task failed" and ends only that task. The
  // threads of tasks that ended are joined here, so a long run that starts
  // many short tasks holds no more threads than run at once.
  void Start(std::function<void(std::stop_token)> fn);
  // Asks every task to end; idempotent, any thread.
  void Stop() { stop_.request_stop(); }
  std::stop_token token() const { return stop_.get_token(); }
  // Waits until every started task has returned, at most limit. True when
  // they all did; the threads are then joined.
  bool Wait(std::chrono::milliseconds limit);
  // Waits for every task without a limit; for the destructor of an owner
  // whose bounded wait ran out.
  void Join();
  // Tasks still running.
  int Running() const;
  // Threads not joined yet (running, or ended since the last Start).
  size_t Held() const;

 private:
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
  uint64_t next_id_ = 0;  // guarded by mu_
  std::map<uint64_t, std::jthread> threads_;  // guarded by mu_
  std::vector<uint64_t> ended_;  // guarded by mu_: tasks whose thread may be joined
};

}  // namespace tavrel::worker
