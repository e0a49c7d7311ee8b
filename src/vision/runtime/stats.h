// Call counts and latencies with the median and 95th percentile of the most
// recent calls. Sessions keep one for their runs, batchers one for their
// executed groups; the rest of the hub uses the same recorder for its stages.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace tavrel::vision::runtime {

using Nanos = std::chrono::nanoseconds;

// A snapshot. Totals cover every call since the recorder was made; P50 and
// P95 cover only the last Recorder::kWindow recorded calls.
struct Stats {
  uint64_t calls = 0;
  uint64_t items = 0;
  uint64_t errors = 0;
  Nanos total{0};
  Nanos p50{0};
  Nanos p95{0};
  Nanos max{0};

  // Total / calls (integer nanoseconds); 0 without calls.
  Nanos Mean() const;
  // Items / calls; 0 without calls. For a batcher: requests per group.
  double MeanBatch() const;
};

// Safe for any number of tasks at once; every operation holds one mutex for
// its whole length (a snapshot copies and sorts at most kWindow durations).
class Recorder {
 public:
  static constexpr size_t kWindow = 1024;

  // One successful call that took d and handled `items` items.
  void Record(Nanos d, uint64_t items);
  // One failed call: counts an error and nothing else.
  void Fail();
  Stats Snapshot() const;

 private:
  mutable std::mutex mu_;
  uint64_t calls_ = 0;
  uint64_t items_ = 0;
  uint64_t errors_ = 0;
  Nanos total_{0};
  Nanos max_{0};
  std::array<Nanos, kWindow> ring_{};
  uint64_t n_ = 0;
};

}  // namespace tavrel::vision::runtime
