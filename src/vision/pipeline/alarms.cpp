#include "vision/pipeline/alarms.h"

#include <pthread.h>

#include <limits>

namespace tavrel::vision::pipeline {

Alarms::Alarms(base::Clock& clock) : clock_(clock) {}

Alarms::~Alarms() {
  task_.request_stop();
  {
    std::lock_guard lock(mu_);
    kick_.request_stop();
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

Alarms::Guard Alarms::Watch(std::stop_source& src, int64_t at_ms) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{at_ms, &src});
    kick_.request_stop();
    if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  cv_.notify_all();
  return Guard(*this, id);
}

void Alarms::Forget(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

bool Alarms::Fired(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.fired;
}

void Alarms::Loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "alarms");
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    int64_t next = std::numeric_limits<int64_t>::max();
    int64_t now = clock_.NowMs();
    for (auto& [id, e] : entries_) {
      if (e.fired) continue;
      if (e.at_ms <= now) {
        e.fired = true;
        e.src->request_stop();
      } else if (e.at_ms < next) {
        next = e.at_ms;
      }
    }
    kick_ = std::stop_source();
    if (next == std::numeric_limits<int64_t>::max()) {
      cv_.wait(lock, stop, [&] { return kick_.stop_requested(); });
      continue;
    }
    std::stop_token kicked = kick_.get_token();
    lock.unlock();
    clock_.SleepUntil(next, kicked);
    lock.lock();
  }
}

}  // namespace tavrel::vision::pipeline
