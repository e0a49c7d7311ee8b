// An observer in front of a slow one (the event engine): a bounded queue
// and one delivery task, so camera tasks never wait.
//
// A full queue drops the observation being offered and counts it, except
// the kinds whose loss leaves something broken downstream ("track_ended"
// would leave an event row open, the identity kinds and "identity_linked"
// lose a name, "lock_event" and "lock_state" a lock's story): those take a
// small reserve beyond the capacity. Pictures are bounded apart: past
// max_picture_bytes queued, an observation with pictures is dropped, or for
// a reserved kind queued without them. The first drop of a burst is logged.
//
// Threading: Observe from any number of tasks; it never blocks. One task
// delivers to the wrapped observer in queue order. Close drains the queue,
// joins the task and is idempotent; Observe after Close counts as dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vision/pipeline/observer.h"

namespace tavrel::vision::pipeline {

struct BufferedOptions {
  size_t reserve = 64;                             // extra room for the reserved kinds
  size_t max_picture_bytes = 256 << 20;            // pictures held by queued observations
  std::function<void(const std::string&)> logf{};  // the first drop of a burst; may be absent
};

class Buffered : public Observer {
 public:
  // Starts the delivery task. `inner` must outlive Close.
  Buffered(Observer& inner, size_t capacity, BufferedOptions opt = {});
  ~Buffered() override;  // Close
  Buffered(const Buffered&) = delete;
  Buffered& operator=(const Buffered&) = delete;

  // Sets the trace's "obs_queue" to the queue length, then queues without
  // waiting or drops (see above).
  void Observe(Observation o) override;
  // Delivers everything queued, then stops the delivery task.
  void Close();
  // Observations dropped whole.
  uint64_t Dropped() const { return dropped_.load(); }
  // Reserved observations queued without their pictures.
  uint64_t PicturesDropped() const { return pictures_dropped_.load(); }

  // True for the kinds that may use the reserve.
  static bool Reserved(std::string_view kind);

 private:
  void Deliver();
  void DropLocked(const char* why);

  Observer& inner_;
  const size_t capacity_;
  const BufferedOptions opt_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> pictures_dropped_{0};

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Observation> queue_;
  size_t picture_bytes_ = 0;
  bool closed_ = false;
  bool in_burst_ = false;  // dropping since the last accepted observation
  std::once_flag close_once_;
  std::thread task_;  // last: starts after the fields it reads
};

}  // namespace tavrel::vision::pipeline
