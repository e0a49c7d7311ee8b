#include "worker/task_group.h"

#include "base/log.h"

namespace tavrel::worker {

TaskGroup::~TaskGroup() {
  Stop();
  Join();
}

void TaskGroup::Join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TaskGroup::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn), token = stop_.get_token()] {
    try {
      fn(token);
    } catch (const std::exception& e) {
      log::Error("task failed", {log::Err(e)});
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
  });
}

bool TaskGroup::Wait(std::chrono::milliseconds limit) {
  std::vector<std::jthread> threads;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return running_ == 0; })) return false;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  return true;
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tavrel::worker
