// The degrade level: sustained slow person detection (95th percentile of
// the last 50 detections over the Detect budget) sheds load in two steps,
// 10 s apart, and recovers one step per 10 s below 40 % of the budget.
//
// Threading: Add from every camera task; the window has its own lock and
// decisions are serialised by another, held while a change is logged (the
// log function must not block or call back). Levels are atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "vision/pipeline/config.h"

namespace tavrel::vision::pipeline {

class Degrade {
 public:
  Degrade(Nanos budget, Logf logf) : budget_(budget), logf_(std::move(logf)) {}

  // One successful detection's duration, at now (Unix ns).
  void Add(Nanos d, int64_t now_ns);
  // The forced level when positive, else the computed one.
  int Level() const;
  int Computed() const { return level_.load(); }
  void Force(int level) { forced_.store(level); }

 private:
  static constexpr size_t kWindow = 50;
  static constexpr size_t kMinSamples = 20;

  // The 95th percentile after adding d; none below kMinSamples.
  bool AddSample(Nanos d, Nanos& p95);

  const Nanos budget_;
  const Logf logf_;
  std::atomic<int> level_{0};
  std::atomic<int> forced_{0};

  std::mutex win_mu_;  // guards ring_ and n_
  std::array<Nanos, kWindow> ring_{};
  uint64_t n_ = 0;

  std::mutex mu_;         // serialises level decisions; guards since_ns_
  int64_t since_ns_ = 0;  // last level change
};

}  // namespace tavrel::vision::pipeline
