#include "base/cancel.h"

#include <algorithm>

namespace tavrel::base {

Deadline Deadline::In(Millis d, std::stop_token stop, Clock& clock) {
  return Deadline(&clock, std::move(stop), clock.NowMs() + d.count());
}

Deadline Deadline::Within(Millis d) const {
  Clock& clock = clock_ ? *clock_ : SystemClock();
  const int64_t at = clock.NowMs() + d.count();
  return Deadline(&clock, stop_, at_ms_ ? std::min(*at_ms_, at) : at);
}

bool Deadline::Passed() const { return stop_.stop_requested() || (at_ms_ && clock_->NowMs() >= *at_ms_); }

std::optional<Millis> Deadline::Remaining() const {
  if (stop_.stop_requested()) return Millis(0);
  if (!at_ms_) return std::nullopt;
  return Millis(std::max<int64_t>(0, *at_ms_ - clock_->NowMs()));
}

Millis Deadline::Left(Millis cap) const {
  const auto left = Remaining();
  return left ? std::min(*left, cap) : cap;
}

bool Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::Wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return fired_; });
}

bool Signal::WaitFor(Millis d, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, d, [&] { return fired_; });
}

}  // namespace tavrel::base
