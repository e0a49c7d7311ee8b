#include "live/timer_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "live/wake.h"

namespace tavrel::live {

struct TimerQueue::State {
  State(base::Clock& c, const char* n) : clock(c), name(n) {}
  void Run(std::stop_token stop);

  base::Clock& clock;
  const char* const name;
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<uint64_t, std::pair<int64_t, std::function<void()>>> timers;  // id -> (when, fn)
  uint64_t next_id = 1;
  std::stop_source rearm;  // cuts the current sleep short when timers change
};

TimerQueue::TimerQueue(base::Clock& clock, const char* name) : state_(std::make_shared<State>(clock, name)) {}

TimerQueue::~TimerQueue() {
  // No lock: no At may overlap the destructor, and the thread never
  // touches thread_.
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

uint64_t TimerQueue::At(int64_t at_ms, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  const uint64_t id = state_->next_id++;
  state_->timers.emplace(id, std::pair{at_ms, std::move(fn)});
  if (!thread_.joinable()) thread_ = std::jthread([s = state_](std::stop_token stop) { s->Run(stop); });
  state_->rearm.request_stop();
  state_->cv.notify_all();
  return id;
}

void TimerQueue::Cancel(uint64_t id) {
  std::lock_guard lock(state_->mu);
  state_->timers.erase(id);
}

void TimerQueue::State::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name);
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    if (timers.empty()) {
      cv.wait(lock, stop, [&] { return !timers.empty(); });
      continue;
    }
    auto due = timers.begin();
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (it->second.first < due->second.first) due = it;
    const int64_t now = clock.NowMs();
    if (due->second.first <= now) {
      auto fn = std::move(due->second.second);
      timers.erase(due);
      lock.unlock();
      fn();
      fn = nullptr;  // let go of what it holds before taking the lock
      lock.lock();
      continue;
    }
    rearm = std::stop_source();
    const std::stop_token rearm_token = rearm.get_token();
    const int64_t at_ms = due->second.first;
    lock.unlock();
    // Until the due time itself: the clock may have moved since `now`.
    SleepUntilUnless(clock, at_ms, stop, rearm_token);
    lock.lock();
  }
}

}  // namespace tavrel::live
