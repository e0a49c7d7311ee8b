#include "base/cancel.h"

namespace tavrel::base {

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

}  // namespace tavrel::base
