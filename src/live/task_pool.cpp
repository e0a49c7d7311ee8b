#include "live/task_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>

#include "base/log.h"

namespace tavrel::live {

struct TaskPool::Impl {
  explicit Impl(size_t n) : threads(n) {}
  const size_t threads;
  std::optional<boost::asio::thread_pool> pool;  // started by the first Post: an idle hub holds no thread
  std::mutex mu;                                 // guards closed and pool
  bool closed = false;
};

TaskPool::TaskPool(size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

TaskPool::~TaskPool() { Close(); }

bool TaskPool::Post(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return false;
  if (!impl_->pool) impl_->pool.emplace(impl_->threads);
  boost::asio::post(*impl_->pool, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Warn("tavrel: live task failed", {log::Err(e)});
    }
  });
  return true;
}

void TaskPool::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  if (impl_->pool) impl_->pool->join();
}

bool SerialTasks::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (pending_ >= max_pending_) return false;
  queue_.push_back(std::move(fn));
  ++pending_;
  if (running_) return true;
  running_ = true;
  if (pool_.Post([self = shared_from_this()] { self->Drain(); })) return true;
  running_ = false;
  queue_.clear();
  pending_ = 0;
  return false;
}

void SerialTasks::Drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      log::Warn("tavrel: live task failed", {log::Err(e)});
    }
    std::lock_guard lock(mu_);
    --pending_;
  }
}

}  // namespace tavrel::live
