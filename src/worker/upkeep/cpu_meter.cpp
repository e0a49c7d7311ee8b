#include "worker/upkeep/cpu_meter.h"

#include <cmath>

namespace tavrel::worker {

CpuMeter::CpuMeter(base::Clock& clock, CpuReader cpu) : clock_(clock), cpu_(std::move(cpu)) {}

void CpuMeter::Sample() {
  const std::optional<int64_t> cpu = cpu_();
  if (!cpu) return;
  const int64_t now = clock_.NowMs();
  std::lock_guard lock(mu_);
  if (samples_.size() >= kMaxSamples) samples_.pop_back();
  samples_.push_back({now, *cpu});
  while (samples_.size() > 2 && now - samples_.front().at_ms > kWindowMs) samples_.pop_front();
}

std::optional<double> CpuMeter::Percent() {
  Sample();
  std::lock_guard lock(mu_);
  if (samples_.size() < 2) return std::nullopt;
  const Point& oldest = samples_.front();
  const Point& newest = samples_.back();
  const int64_t wall_ms = newest.at_ms - oldest.at_ms;
  if (wall_ms <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(newest.cpu_ns - oldest.cpu_ns) / (static_cast<double>(wall_ms) * 1e6);
}

size_t CpuMeter::SampleCount() {
  std::lock_guard lock(mu_);
  return samples_.size();
}

std::optional<double> RoundedPercent(std::optional<double> p) {
  if (!p) return std::nullopt;
  return std::floor(*p * 10 + 0.5) / 10;
}

}  // namespace tavrel::worker
