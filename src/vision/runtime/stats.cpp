#include "vision/runtime/stats.h"

#include <algorithm>

namespace tavrel::vision::runtime {

Nanos Stats::Mean() const { return calls == 0 ? Nanos{0} : total / static_cast<int64_t>(calls); }

double Stats::MeanBatch() const {
  return calls == 0 ? 0.0 : static_cast<double>(items) / static_cast<double>(calls);
}

void Recorder::Record(Nanos d, uint64_t items) {
  std::lock_guard lock(mu_);
  ++calls_;
  items_ += items;
  total_ += d;
  max_ = std::max(max_, d);
  ring_[n_ % kWindow] = d;
  ++n_;
}

void Recorder::Fail() {
  std::lock_guard lock(mu_);
  ++errors_;
}

Stats Recorder::Snapshot() const {
  std::lock_guard lock(mu_);
  Stats s{.calls = calls_, .items = items_, .errors = errors_, .total = total_, .max = max_};
  const size_t k = std::min<uint64_t>(n_, kWindow);
  if (k == 0) return s;
  std::array<Nanos, kWindow> sorted;
  std::copy_n(ring_.begin(), k, sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + k);
  s.p50 = sorted[k / 2];
  s.p95 = sorted[k * 95 / 100];
  return s;
}

}  // namespace tavrel::vision::runtime
