#include "vision/pose/deadline_watch.h"

namespace tavrel::vision::pose {

DeadlineWatch::DeadlineWatch() : task_([this](std::stop_token stop) { Loop(stop); }) {}

DeadlineWatch::~DeadlineWatch() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

DeadlineWatch::Guard DeadlineWatch::Watch(std::stop_source& src, Clock::time_point at) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{at, &src});
  }
  cv_.notify_all();
  return Guard(*this, id);
}

void DeadlineWatch::Forget(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

bool DeadlineWatch::Fired(uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  return it != entries_.end() && it->second.fired;
}

void DeadlineWatch::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Entries are few (one per estimate in flight), so a scan is cheapest.
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    for (auto& [id, e] : entries_) {
      if (e.fired) continue;
      if (e.at <= now) {
        // Under the lock: the guard cannot remove the entry meanwhile.
        e.fired = true;
        e.src->request_stop();
      } else if (e.at < next) {
        next = e.at;
      }
    }
    const size_t seen = entries_.size();
    const uint64_t issued = next_id_;
    auto changed = [&] { return next_id_ != issued || entries_.size() != seen; };
    if (next == Clock::time_point::max()) {
      cv_.wait(lock, stop, changed);
    } else {
      cv_.wait_until(lock, stop, next, changed);
    }
  }
}

}  // namespace tavrel::vision::pose
