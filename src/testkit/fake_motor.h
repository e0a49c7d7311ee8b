// A simulated camera motor for tests: a position that each step moves by a
// fixed amount within limits ("left" and "up" raise pan and tilt). It can
// report no position, fail its next steps, take no control commands, take
// time on a FakeClock, or hang until the step's stop token fires (how a
// step's time-out shows). Every call is recorded with its start and end on
// the clock. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "provider/provider.h"

namespace tavrel::testkit {

class FakeMotor final : public provider::Mover {
 public:
  struct Call {
    std::string direction;
    int64_t start_ms = 0, end_ms = 0;
  };

  // The clock calls are timed on, and advanced by the latency; none: calls
  // take no time and are timed 0.
  void SetClock(base::FakeClock* clock);
  void SetPosition(double pan, double tilt);
  void SetStepSize(double pan, double tilt);
  void SetLimits(double min_pan, double max_pan, double min_tilt, double max_tilt);
  // False: steps answer with an unknown position (the motor still moves).
  void SetReportsPosition(bool reports);
  // The next n steps fail with "fake: motor step failed" and do not move.
  void FailNext(int n);
  // Steps throw provider::kErrNoControl.
  void SetNoControl(bool no_control);
  // Each step moves the clock on by this much before it answers.
  void SetLatency(base::Millis latency);
  // Steps wait for their stop token, then fail with "fake: step stopped".
  void SetHang(bool hang);

  std::vector<Call> Calls();
  int CallCount();
  provider::Position Position();
  // Calls waiting in a hang.
  int Hanging();

  provider::StepResult Step(std::stop_token stop, const provider::Camera& camera,
                            std::shared_ptr<live::Producer> producer, const std::string& direction) override;

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  base::FakeClock* clock_ = nullptr;
  double pan_ = 0, tilt_ = 0;
  double step_pan_ = 1, step_tilt_ = 1;
  double min_pan_ = -1e9, max_pan_ = 1e9, min_tilt_ = -1e9, max_tilt_ = 1e9;
  bool reports_ = true;
  int fail_next_ = 0;
  bool no_control_ = false;
  base::Millis latency_{0};
  bool hang_ = false;
  int hanging_ = 0;
  std::vector<Call> calls_;
};

}  // namespace tavrel::testkit
