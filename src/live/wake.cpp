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

SleepWatch::SleepWatch(std::chrono::nanoseconds threshold, const SleepClocks& clocks)
    : threshold_(threshold), clocks_(clocks), last_awake_(clocks.AwakeNs()), last_total_(clocks.TotalNs()) {}

std::optional<std::chrono::nanoseconds> SleepWatch::Tick() {
  const int64_t awake = clocks_.AwakeNs(), total = clocks_.TotalNs();
  const int64_t excess = (total - last_total_) - (awake - last_awake_);
  last_awake_ = awake;
  last_total_ = total;
  if (excess <= threshold_.count()) return std::nullopt;
  NotifyWake();
  return std::chrono::nanoseconds(excess);
}

}  // namespace tavrel::live
