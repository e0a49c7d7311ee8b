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

void SizeGate::PopFifo() {
  ++head_;
  if (head_ * 2 >= fifo_.size()) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

void SizeGate::DropOldest() {
  sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), fifo_[head_].size));
  PopFifo();
}

bool SizeGate::Observe(int64_t t_ms, int64_t size, bool skip) {
  if (skip || size < 0) return false;
  while (count() > 0 && base::ElapsedMs(t_ms, fifo_[head_].t_ms) > cfg_.window.count()) DropOldest();
  // A full window loses its oldest sample first. Its place in the sorted
  // sizes is only skipped here: an ordinary packet then takes it with one
  // shift of the sizes between the two places instead of two shifts of
  // half the window.
  const bool full = count() >= kMaxSamples;
  const size_t hole =
      full ? size_t(std::lower_bound(sorted_.begin(), sorted_.end(), fifo_[head_].size) - sorted_.begin())
           : sorted_.size();
  const size_t n = sorted_.size() - (full ? 1 : 0);
  int64_t median = 0;
  if (n > 0) {
    const size_t m = n / 2;  // the upper middle for an even count
    median = sorted_[m < hole ? m : m + 1];
  }
  if (n >= size_t(cfg_.min_samples) && median > 0 && double(size) > double(median) * cfg_.factor) {
    if (full) DropOldest();
    // Counting past `consecutive` changes no answer, so the run stops there.
    if (run_ < cfg_.consecutive) ++run_;
    return run_ >= cfg_.consecutive;
  }
  run_ = 0;
  const auto at = std::upper_bound(sorted_.begin(), sorted_.end(), size);
  if (!full) {
    sorted_.insert(at, size);
  } else if (at > sorted_.begin() + ptrdiff_t(hole)) {
    std::move(sorted_.begin() + ptrdiff_t(hole) + 1, at, sorted_.begin() + ptrdiff_t(hole));
    *(at - 1) = size;
  } else {
    std::move_backward(at, sorted_.begin() + ptrdiff_t(hole), sorted_.begin() + ptrdiff_t(hole) + 1);
    *at = size;
  }
  if (full) PopFifo();
  fifo_.push_back({t_ms, size});
  return false;
}

}  // namespace tavrel::vision::motion
