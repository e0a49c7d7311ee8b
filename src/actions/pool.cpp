#include "actions/pool.h"

namespace tavrel::actions {

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void Pool::Submit(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    // Each queued job needs an idle thread of its own; start one when none
    // is left for it.
    if (queue_.size() > idle_ && threads_.size() < kMaxPoolThreads) threads_.emplace_back([this] { Loop(); });
  }
  cv_.notify_one();
}

size_t Pool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void Pool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closing and nothing left
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace tavrel::actions
