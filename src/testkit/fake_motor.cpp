#include "testkit/fake_motor.h"

#include <algorithm>

namespace tavrel::testkit {

void FakeMotor::SetClock(base::FakeClock* clock) {
  std::lock_guard lock(mu_);
  clock_ = clock;
}
void FakeMotor::SetPosition(double pan, double tilt) {
  std::lock_guard lock(mu_);
  pan_ = pan;
  tilt_ = tilt;
}
void FakeMotor::SetStepSize(double pan, double tilt) {
  std::lock_guard lock(mu_);
  step_pan_ = pan;
  step_tilt_ = tilt;
}
void FakeMotor::SetLimits(double min_pan, double max_pan, double min_tilt, double max_tilt) {
  std::lock_guard lock(mu_);
  min_pan_ = min_pan;
  max_pan_ = max_pan;
  min_tilt_ = min_tilt;
  max_tilt_ = max_tilt;
}
void FakeMotor::SetReportsPosition(bool reports) {
  std::lock_guard lock(mu_);
  reports_ = reports;
}
void FakeMotor::FailNext(int n) {
  std::lock_guard lock(mu_);
  fail_next_ = n;
}
void FakeMotor::SetNoControl(bool no_control) {
  std::lock_guard lock(mu_);
  no_control_ = no_control;
}
void FakeMotor::SetLatency(base::Millis latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
}
void FakeMotor::SetHang(bool hang) {
  std::lock_guard lock(mu_);
  hang_ = hang;
}

std::vector<FakeMotor::Call> FakeMotor::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}
int FakeMotor::CallCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(calls_.size());
}
provider::Position FakeMotor::Position() {
  std::lock_guard lock(mu_);
  return {pan_, tilt_, true};
}
int FakeMotor::Hanging() {
  std::lock_guard lock(mu_);
  return hanging_;
}

provider::StepResult FakeMotor::Step(std::stop_token stop, const provider::Camera&, std::shared_ptr<live::Producer>,
                                     const std::string& direction) {
  std::unique_lock lock(mu_);
  if (!provider::ValidDirection(direction)) throw provider::Invalid("direction " + direction);
  const size_t index = calls_.size();
  calls_.push_back({direction, clock_ ? clock_->NowMs() : 0, 0});
  const auto finish = [&] { calls_[index].end_ms = clock_ ? clock_->NowMs() : 0; };
  if (no_control_) {
    finish();
    throw Error(provider::kErrNoControl);
  }
  if (hang_) {
    ++hanging_;
    cv_.wait(lock, stop, [] { return false; });
    --hanging_;
    finish();
    throw Error("fake: step stopped");
  }
  if (clock_ != nullptr && latency_.count() > 0) {
    base::FakeClock* clock = clock_;
    const base::Millis latency = latency_;
    lock.unlock();
    clock->Advance(latency);
    lock.lock();
  }
  finish();
  if (fail_next_ > 0) {
    --fail_next_;
    throw Error("fake: motor step failed");
  }
  if (direction == "left") pan_ += step_pan_;
  if (direction == "right") pan_ -= step_pan_;
  if (direction == "up") tilt_ += step_tilt_;
  if (direction == "down") tilt_ -= step_tilt_;
  pan_ = std::clamp(pan_, min_pan_, max_pan_);
  tilt_ = std::clamp(tilt_, min_tilt_, max_tilt_);
  provider::StepResult r;
  r.answered = true;
  r.position = {pan_, tilt_, reports_};
  if (!reports_) r.position = {};
  return r;
}

}  // namespace tavrel::testkit
