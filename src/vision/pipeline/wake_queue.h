// A camera's wake queue of capacity 1: a pending wake is one item, and
// further wakes while one is pending are dropped. While a wake is pending
// its interrupt token is stopped, so an idle camera's wait for a frame ends
// at once (decode's NextOr interrupt).
//
// Threading: Offer from any task (it never blocks); Take and Interrupt
// from the camera's task.
#pragma once

#include <mutex>
#include <stop_token>

namespace tavrel::vision::pipeline {

class WakeQueue {
 public:
  // False when a wake was already pending.
  bool Offer() {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
    interrupt_.request_stop();
    return true;
  }
  // Takes the pending wake, if any.
  bool Take() {
    std::lock_guard lock(mu_);
    if (!pending_) return false;
    pending_ = false;
    interrupt_ = std::stop_source();
    return true;
  }
  // Stopped while a wake is pending.
  std::stop_token Interrupt() const {
    std::lock_guard lock(mu_);
    return interrupt_.get_token();
  }

 private:
  mutable std::mutex mu_;  // guards both
  bool pending_ = false;
  std::stop_source interrupt_;
};

}  // namespace tavrel::vision::pipeline
