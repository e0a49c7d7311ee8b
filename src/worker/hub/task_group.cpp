#include "worker/hub/task_group.h"

#include "base/log.h"

namespace tavrel::worker {

TaskGroup::~TaskGroup() {
  Stop();
  Join();
}

void TaskGroup::Join() {
  std::map<uint64_t, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    ended_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

void TaskGroup::Start(std::function<void(std::stop_token)> fn) {
  std::vector<std::jthread> ended;
  std::lock_guard lock(mu_);
  for (uint64_t id : ended_) {
    // A thread that said it ended only has its return left.
    if (auto it = threads_.find(id); it != threads_.end()) {
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  ended_.clear();
  ++running_;
  const uint64_t id = next_id_++;
  threads_.emplace(id, std::jthread([this, id, fn = std::move(fn), token = stop_.get_token()] {
    try {
      fn(token);
    } catch (const std::exception& e) {
      log::Error("task failed", {log::Err(e)});
    }
    {
      std::lock_guard lock(mu_);
      --running_;
      ended_.push_back(id);
    }
    cv_.notify_all();
  }));
  // `ended` joins its threads when it goes, after the lock: declared first.
}

bool TaskGroup::Wait(std::chrono::milliseconds limit) {
  std::map<uint64_t, std::jthread> threads;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return running_ == 0; })) return false;
    threads.swap(threads_);
    ended_.clear();
  }
  for (auto& [id, t] : threads) t.join();
  return true;
}

size_t TaskGroup::Held() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tavrel::worker
