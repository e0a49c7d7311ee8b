#include "actions/tasks.h"

#include "base/log.h"

namespace tavrel::actions {

Tasks::~Tasks() {
  stop_.request_stop();
  Wait();
  std::unique_lock lock(mu_);
  JoinDoneLocked(lock);
}

void Tasks::JoinDoneLocked(std::unique_lock<std::mutex>& lock) {
  std::list<Task> done;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) done.splice(done.end(), tasks_, it);
    it = next;
  }
  lock.unlock();
  done.clear();  // joins
  lock.lock();
}

void Tasks::Start(std::function<void(std::stop_token)> fn) {
  std::unique_lock lock(mu_);
  JoinDoneLocked(lock);
  ++running_;
  Task& task = tasks_.emplace_back();
  task.thread = std::jthread([this, &task, fn = std::move(fn), token = stop_.get_token()] {
    try {
      fn(token);
    } catch (const std::exception& e) {
      log::Error("task failed", {log::Err(e)});
    }
    {
      std::lock_guard lock(mu_);
      task.done = true;
      --running_;
    }
    cv_.notify_all();
  });
}

void Tasks::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

int Tasks::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tavrel::actions
