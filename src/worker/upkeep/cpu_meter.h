// The worker process's own CPU use over the last minute, as a percentage of
// one core, for the status reply and the metrics.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace tavrel::worker {

class CpuMeter {
 public:
  // The process's CPU time in nanoseconds (user plus kernel), or nothing
  // when it cannot be read.
  using CpuReader = std::function<std::optional<int64_t>()>;

  CpuMeter(base::Clock& clock, CpuReader cpu);

  // Takes one sample; none when the CPU time cannot be read.
  void Sample();
  // 100 × CPU time ÷ wall time from the oldest sample to one taken now;
  // nothing with fewer than two samples or no time between them.
  std::optional<double> Percent();
  size_t SampleCount();

  // Samples older than this go, as long as two remain.
  static constexpr int64_t kWindowMs = 70'000;
  // Past this many samples a new one replaces the newest instead of adding
  // one, so callers polling in a tight loop cannot grow the list.
  static constexpr size_t kMaxSamples = 64;

 private:
  struct Point {
    int64_t at_ms;
    int64_t cpu_ns;
  };

  base::Clock& clock_;
  CpuReader cpu_;
  std::mutex mu_;
  std::deque<Point> samples_;  // guarded by mu_, oldest first
};

// The percentage to one decimal, halves rounded up, or null: the status
// reply's "cpu".
std::optional<double> RoundedPercent(std::optional<double> p);

}  // namespace tavrel::worker
