#include "live/wake.h"

#include <time.h>

#include <mutex>
#include <optional>

namespace tavrel::live {
namespace {

std::mutex wake_mu;
std::stop_source& WakeSource() {
  static std::stop_source source;
  return source;
}

int64_t ReadNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class LinuxSleepClocks : public SleepClocks {
 public:
  int64_t AwakeNs() const override { return ReadNs(CLOCK_MONOTONIC); }
  int64_t TotalNs() const override { return ReadNs(CLOCK_BOOTTIME); }
};

}  // namespace

std::stop_token Woken() {
  std::lock_guard lock(wake_mu);
  return WakeSource().get_token();
}

void NotifyWake() {
  std::lock_guard lock(wake_mu);
  WakeSource().request_stop();
  WakeSource() = std::stop_source();
}

namespace {

// Runs sleep with a token that either a or b stops.
template <typename Sleep>
bool UnlessEither(std::stop_token a, std::stop_token b, const Sleep& sleep) {
  std::stop_source either;
  std::stop_callback on_a(a, [&] { either.request_stop(); });
  std::stop_callback on_b(b, [&] { either.request_stop(); });
  return sleep(either.get_token());
}

}  // namespace

bool SleepUnless(base::Clock& clock, base::Millis d, std::stop_token a, std::stop_token b) {
  return UnlessEither(a, b, [&](std::stop_token t) { return clock.SleepFor(d, t); });
}

bool SleepUntilUnless(base::Clock& clock, int64_t at_ms, std::stop_token a, std::stop_token b) {
  return UnlessEither(a, b, [&](std::stop_token t) { return clock.SleepUntil(at_ms, t); });
}

SleepClocks& SystemSleepClocks() {
  static LinuxSleepClocks clocks;
  return clocks;
}

void WatchSleep(std::stop_token stop, base::Millis tick, std::chrono::nanoseconds threshold, const WakeFn& on_wake,
                const SleepClocks& clocks, base::Clock& ticker) {
  int64_t last_awake = clocks.AwakeNs(), last_total = clocks.TotalNs();
  while (ticker.SleepFor(tick, stop)) {
    const int64_t awake = clocks.AwakeNs(), total = clocks.TotalNs();
    const int64_t excess = (total - last_total) - (awake - last_awake);
    last_awake = awake;
    last_total = total;
    if (excess > threshold.count()) {
      NotifyWake();
      if (on_wake) on_wake(std::chrono::nanoseconds(excess));
    }
  }
}

}  // namespace tavrel::live
