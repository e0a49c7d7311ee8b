#include "vision/motion/size_gate.h"

#include <algorithm>

#include "base/elapsed.h"

namespace tavrel::vision::motion {

using namespace std::chrono_literals;

SizeGateConfig SizeGateConfig::WithDefaults() const {
  SizeGateConfig c = *this;
  if (!(c.factor > 0)) c.factor = 2.5;
  if (c.window <= 0ms) c.window = 30s;
  if (c.consecutive <= 0) c.consecutive = 2;
  if (c.min_samples <= 0) c.min_samples = 20;
  return c;
}

SizeGate::SizeGate(const SizeGateConfig& cfg) : cfg_(cfg.WithDefaults()) {
  // The fifo is compacted once half is spent, so it never holds more than
  // twice the window.
  fifo_.reserve(2 * kMaxSamples);
  sorted_.reserve(kMaxSamples);
}

void SizeGate::Reset() {
  fifo_.clear();
  head_ = 0;
  sorted_.clear();
  run_ = 0;
}

void SizeGate::DropOldest() {
  const int64_t size = fifo_[head_++].size;
  sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), size));
  if (head_ * 2 >= fifo_.size()) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

bool SizeGate::Observe(int64_t t_ms, int64_t size, bool skip) {
  if (skip || size < 0) return false;
  while (count() > 0 && (base::ElapsedMs(t_ms, fifo_[head_].t_ms) > cfg_.window.count() || count() >= kMaxSamples)) {
    DropOldest();
  }
  const int64_t median = count() > 0 ? sorted_[sorted_.size() / 2] : 0;
  if (count() >= size_t(cfg_.min_samples) && median > 0 && double(size) > double(median) * cfg_.factor) {
    // Counting past `consecutive` changes no answer, so the run stops there.
    if (run_ < cfg_.consecutive) ++run_;
    return run_ >= cfg_.consecutive;
  }
  run_ = 0;
  fifo_.push_back({t_ms, size});
  sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), size), size);
  return false;
}

}  // namespace tavrel::vision::motion
