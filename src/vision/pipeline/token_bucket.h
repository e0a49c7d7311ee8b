// A rate limit shared by all cameras for one expensive model: `rate` runs
// per second with bursts of `burst`. Empty until the first take, which
// fills it. Safe from any task (one short lock per take).
#pragma once

#include <cstdint>
#include <mutex>

namespace tavrel::vision::pipeline {

class TokenBucket {
 public:
  // burst = the larger of 2 and rate / 4.
  explicit TokenBucket(double rate);
  // Whether one run may go ahead at now (Unix ns). A rate not above 0
  // always allows.
  bool Take(int64_t now_ns);

  double rate() const { return rate_; }
  double burst() const { return burst_; }

 private:
  const double rate_;
  const double burst_;
  std::mutex mu_;  // guards the two below
  double tokens_ = 0;
  int64_t last_ns_ = 0;  // 0 before the first take
};

}  // namespace tavrel::vision::pipeline
