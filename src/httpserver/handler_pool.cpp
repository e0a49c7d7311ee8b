#include "httpserver/handler_pool.h"

#include <exception>

#include "base/log.h"
#include "httpserver/reply.h"

namespace tavrel::httpserver {

StartThread DefaultStartThread() {
  return [](std::function<void()> fn) { return std::thread(std::move(fn)); };
}

HandlerPool::HandlerPool(size_t max_threads, StartThread start)
    : max_threads_(max_threads == 0 ? 1 : max_threads), start_(start ? std::move(start) : DefaultStartThread()) {}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.push_back(start_([this] { Run(); }));
    } catch (const std::exception& e) {
      log::Warn("http: cannot start a handler thread", {{"kind", ErrKind(e)}, {"threads", threads_.size()}});
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  cv_.notify_one();
  return true;
}

void HandlerPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // drops what the task held before the lock is taken
    lock.lock();
  }
}

void HandlerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace tavrel::httpserver
