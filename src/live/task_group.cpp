#include "live/task_group.h"

namespace tavrel::live {

void TaskGroup::Start(std::function<void(std::stop_token)> fn) {
  std::vector<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      finished.push_back(std::move(*it));  // joined below, when `finished` goes
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([fn = std::move(fn), done](std::stop_token stop) mutable {
                      fn(stop);
                      fn = nullptr;  // what it holds goes before the thread counts as done
                      done->store(true);
                    })});
}

void TaskGroup::StopAndJoin() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    t.thread.request_stop();
    // The thread ending its own owner: it returns right after (see header).
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace tavrel::live
