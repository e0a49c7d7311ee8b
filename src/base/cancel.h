// Cancellation helpers: interruptible waits and a bounded queue.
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

namespace tavrel::base {

// A one-shot signal many tasks can wait on (the worker's reset and restart
// channels): Fire() is idempotent, Wait returns true once fired.
class Signal {
 public:
  // Returns true for the call that actually fired it.
  bool Fire();
  bool Fired() const;
  // Waits until fired (true) or until stop is requested (false).
  bool Wait(std::stop_token stop) const;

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
