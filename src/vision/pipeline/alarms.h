// Turns deadlines on a base::Clock into stop requests: one task that
// requests stop on each watched stop source when the clock reaches its time.
// The decoder and the detector's batcher stop waiting on a stop token only,
// so the camera's 1 s frame wait and the detection deadline reach them this
// way, and tests move both with a FakeClock. The task starts with the
// first Watch: an owner that never sets a deadline holds no thread.
//
// Threading: Watch and a Guard's destruction from any task; the alarm task
// calls nothing but request_stop, and never after the Guard is gone. The
// destructor stops and joins the task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace tavrel::vision::pipeline {

class Alarms {
 public:
  class Guard {
   public:
    Guard(Alarms& a, uint64_t id) : a_(a), id_(id) {}
    ~Guard() { a_.Forget(id_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // True once the alarm has stopped the source.
    bool Fired() const { return a_.Fired(id_); }

   private:
    Alarms& a_;
    uint64_t id_;
  };

  explicit Alarms(base::Clock& clock);
  ~Alarms();
  Alarms(const Alarms&) = delete;
  Alarms& operator=(const Alarms&) = delete;

  // Requests stop on src when the clock reads at_ms, unless the guard has
  // gone first. src must outlive the guard.
  [[nodiscard]] Guard Watch(std::stop_source& src, int64_t at_ms);

 private:
  struct Entry {
    int64_t at_ms;
    std::stop_source* src;
    bool fired = false;
  };
  void Forget(uint64_t id);
  bool Fired(uint64_t id);
  void Loop(std::stop_token stop);

  base::Clock& clock_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 0;
  std::stop_source kick_;  // ends the task's sleep when an earlier alarm comes
  std::jthread task_;      // started by the first Watch
};

}  // namespace tavrel::vision::pipeline
