#include "vision/decode/wake.h"

namespace tavrel::decode {

void Wake::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  source_.request_stop();
}

bool Wake::TakeLocked() {
  if (!pending_) return false;
  pending_ = false;
  // A stop source fires once: the next sleep needs a fresh one.
  source_ = std::stop_source();
  return true;
}

bool Wake::SleepUntil(base::Clock& clock, int64_t at_ms, const std::stop_token& stop) {
  std::stop_source source;
  {
    std::lock_guard lock(mu_);
    if (TakeLocked()) return true;
    source = source_;
  }
  {
    std::stop_callback relay(stop, [&source] { source.request_stop(); });
    clock.SleepUntil(at_ms, source.get_token());
  }
  std::lock_guard lock(mu_);
  return TakeLocked();
}

}  // namespace tavrel::decode
