// Turns deadlines into stop requests: one task that requests stop on each
// registered stop source when its time comes. The runtime's batcher stops
// waiting on a stop token only, so a deadline reaches it this way.
//
// Threading: Watch and its Guard's destructor may be called from any task;
// the watch task never calls anything but request_stop, and never after
// the Guard is gone. The destructor stops and joins the task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavrel::vision::pose {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Removes its entry when it goes; after that the source is never touched.
  class Guard {
   public:
    Guard(DeadlineWatch& w, uint64_t id) : w_(w), id_(id) {}
    ~Guard() { w_.Forget(id_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // True when the watch stopped the source for its deadline.
    bool Fired() const { return w_.Fired(id_); }

   private:
    DeadlineWatch& w_;
    uint64_t id_;
  };

  DeadlineWatch();
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Requests stop on src at `at` unless the guard is gone first. The source
  // must outlive the guard.
  [[nodiscard]] Guard Watch(std::stop_source& src, Clock::time_point at);

 private:
  struct Entry {
    Clock::time_point at;
    std::stop_source* src;
    bool fired = false;
  };
  void Forget(uint64_t id);
  bool Fired(uint64_t id);
  void Loop(std::stop_token stop);

  std::mutex mu_;  // guards entries_ and next_id_
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> entries_;  // one per estimate in flight
  uint64_t next_id_ = 0;
  std::jthread task_;  // last: starts after the members it reads
};

}  // namespace tavrel::vision::pose
