// The bounded pool of threads on which a server runs its handlers.
//
// Threads start on demand, one whenever work arrives and none is idle, up to
// the limit; they stay for the life of the pool. Work waits in a queue that
// the server bounds (one request per connection at a time). Any thread may
// Submit; Stop runs what is queued, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::httpserver {

// Starts a thread running fn; throws (such as std::system_error) when it
// cannot. Tests inject failures here.
using StartThread = std::function<std::thread(std::function<void()> fn)>;

// std::thread.
StartThread DefaultStartThread();

class HandlerPool {
 public:
  HandlerPool(size_t max_threads, StartThread start);
  ~HandlerPool();  // Stop
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues task. A thread that cannot be started is logged; the task still
  // waits for a running one. False, with task not queued, when no thread
  // runs at all and none could be started, or after Stop.
  bool Submit(std::function<void()> task);
  // Runs what is queued, then joins every thread. Any thread but the pool's.
  void Stop();

 private:
  void Run();

  const size_t max_threads_;
  const StartThread start_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrel::httpserver
