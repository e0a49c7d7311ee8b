#include "base/clock.h"

namespace tavrel::base {
namespace {

class RealClock : public Clock {
 public:
  int64_t NowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  int64_t NowNs() const override {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  }

  bool SleepFor(Millis d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(int64_t start_ms) : now_ms_(start_ms) {}

int64_t FakeClock::NowMs() const {
  std::lock_guard lock(mu_);
  return now_ms_;
}

bool FakeClock::SleepFor(Millis d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return SleepLocked(lock, now_ms_ + d.count(), d, stop);
}

bool FakeClock::SleepUntil(int64_t at_ms, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return SleepLocked(lock, at_ms, Millis(std::max<int64_t>(0, at_ms - now_ms_)), stop);
}

bool FakeClock::SleepLocked(std::unique_lock<std::mutex>& lock, int64_t deadline, Millis asked,
                            std::stop_token stop) {
  ++sleepers_;
  requested_.push_back(asked);
  cv_.notify_all();
  bool reached = cv_.wait(lock, stop, [&] { return now_ms_ >= deadline; });
  --sleepers_;
  return reached;
}

void FakeClock::Advance(Millis d) {
  std::lock_guard lock(mu_);
  now_ms_ += d.count();
  cv_.notify_all();
}

void FakeClock::Set(int64_t now_ms) {
  std::lock_guard lock(mu_);
  now_ms_ = now_ms;
  cv_.notify_all();
}

void FakeClock::WaitForSleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

int FakeClock::SleepCalls() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requested_.size());
}

Millis FakeClock::WaitForSleepCall(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return static_cast<int>(requested_.size()) >= n; });
  return requested_[static_cast<size_t>(n - 1)];
}

}  // namespace tavrel::base
