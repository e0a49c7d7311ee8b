#include "vision/decode/wake.h"

#include <chrono>

namespace tavrel::decode {

void Wake::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
  if (clock_sleepers_ > 0 && !source_fired_) {
    source_fired_ = true;
    source_.request_stop();
  }
}

bool Wake::TakeLocked() {
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool Wake::SleepUntil(base::Clock& clock, int64_t at_ms, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  if (&clock == &base::SystemClock()) {
    // The system clock's reading is system time: waiting for the span left
    // keeps a step of the wall clock from stretching the sleep.
    const auto left = std::chrono::milliseconds(at_ms - clock.NowMs());
    cv_.wait_for(lock, stop, left, [this] { return pending_; });
    return TakeLocked();
  }
  if (TakeLocked()) return true;
  // A stop source fires once: a sleep after a wake needs a fresh one.
  if (source_fired_) {
    source_ = std::stop_source();
    source_fired_ = false;
  }
  std::stop_source source = source_;
  clock_sleepers_++;
  lock.unlock();
  {
    std::stop_callback relay(stop, [&source] { source.request_stop(); });
    clock.SleepUntil(at_ms, source.get_token());
  }
  lock.lock();
  clock_sleepers_--;
  if (source.stop_requested()) source_fired_ = true;  // by a Notify or by `stop`
  return TakeLocked();
}

}  // namespace tavrel::decode
