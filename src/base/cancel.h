// Cancellation helpers: deadlines, interruptible waits and a bounded queue.
//
// Long-lived tasks are std::jthread's and stop on their std::stop_token;
// every wait goes through a condition_variable_any with that token so a stop
// request ends it at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"

namespace tavrel::base {

// A stop token plus an optional deadline on a Clock: what a task hands to
// each network exchange it starts, so that a stop request or the deadline,
// whichever comes first, ends it. Cheap to copy; the clock must outlive it.
class Deadline {
 public:
  // Never passes on its own: only `stop` ends it.
  explicit Deadline(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  // Passes `d` from now on `clock`, or earlier on stop.
  static Deadline In(Millis d, std::stop_token stop = {}, Clock& clock = SystemClock());

  // The same stop token with a deadline at most `d` from now: this one's
  // deadline when that comes earlier.
  Deadline Within(Millis d) const;

  const std::stop_token& stop() const { return stop_; }
  // True once stop was requested or the deadline has come.
  bool Passed() const;
  // The time until the deadline (zero once passed, stop included); none
  // when there is no deadline and no stop.
  std::optional<Millis> Remaining() const;
  // Remaining(), at most `cap`: `cap` without a deadline.
  Millis Left(Millis cap) const;
  // The deadline in the clock's milliseconds; none without one.
  std::optional<int64_t> at_ms() const { return at_ms_; }

 private:
  Deadline(Clock* clock, std::stop_token stop, int64_t at_ms) : clock_(clock), stop_(std::move(stop)), at_ms_(at_ms) {}

  Clock* clock_ = nullptr;
  std::stop_token stop_;
  std::optional<int64_t> at_ms_;  // on clock_
};

// A one-shot signal many tasks can wait on (the worker's reset and restart
// channels): Fire() is idempotent, Wait returns true once fired.
class Signal {
 public:
  // Returns true for the call that actually fired it.
  bool Fire();
  bool Fired() const;
  // Waits until fired (true) or until stop is requested (false).
  bool Wait(std::stop_token stop) const;
  // Wait for at most d of real time; false when it was not fired by then.
  bool WaitFor(Millis d, std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

// A FIFO of at most `capacity` items shared between producers and consumers.
// TryPush never blocks (producers on hot paths drop instead of waiting);
// Pop blocks until an item, Close or a stop request.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when full or closed; the item is then not taken.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Never blocks: when full, the oldest items are discarded to make room
  // (receive paths that keep the newest data). Returns how many were
  // discarded. Once closed the item is not taken.
  size_t PushDropOldest(T item) {
    size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_ || capacity_ == 0) return 0;
      while (items_.size() >= capacity_) {
        items_.pop_front();
        ++dropped;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return dropped;
  }

  // Waits for room; false when closed or stopped first.
  bool Push(T item, std::stop_token stop) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // The oldest item; nullopt once closed and drained, or when stopped.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || !items_.empty(); }) || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  // As Pop, and nullopt once `deadline` (steady clock) has passed.
  std::optional<T> PopUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, stop, deadline, [&] { return closed_ || !items_.empty(); }) || items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  // Wakes every waiter; items already queued can still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tavrel::base
