// The threads that run the actions of RunAll: kept after their action for
// the next one, so a run does not pay for new threads (thread creation is
// the larger part of a short post's cost on a busy machine). A job runs on
// an idle thread, else on a new one while fewer than kMaxPoolThreads exist,
// else waits in a queue for the first to come free. The destructor runs
// what is queued and joins every thread. Any thread may submit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::actions {

inline constexpr size_t kMaxPoolThreads = 64;

class Pool {
 public:
  Pool() = default;
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // fn must not throw.
  void Submit(std::function<void()> fn);
  size_t Threads() const;
  // Threads waiting for a job.
  size_t Idle() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
};

}  // namespace tavrel::actions
