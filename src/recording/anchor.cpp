#include "recording/anchor.h"

#include <algorithm>

namespace tavrel::recording {
namespace {

constexpr int64_t kMaxStepTicks = 900000;  // 10 s: a larger step is a jump
constexpr int64_t kAheadMs = 20;           // the stream may run this far ahead of arrival
constexpr int64_t kDriftMs = 500;          // re-anchor at the next keyframe past this
constexpr int kSameToArrival = 3;          // the fourth frame in a row with one timestamp
constexpr size_t kReanchorsKept = 8;
constexpr int64_t kReanchorWindowMs = 20000;  // three re-anchors this close: give up on RTP

}  // namespace

int64_t Anchor::Monotonic(int64_t ms) {
  last_wall_ = std::max(ms, last_wall_ + 1);
  return last_wall_;
}

Anchor::Wall Anchor::At(uint32_t rtp, bool key, int64_t a) {
  if (!set_) {
    set_ = true;
    wall_ms_ = a, ts_ = 0, ext_ = 0, last_ts_ = rtp;
    return {Monotonic(a), false};
  }
  const int32_t step = static_cast<int32_t>(rtp - last_ts_);  // a wrap gives a small positive step
  if (step == 0) {
    if (++same_ >= kSameToArrival) arrival_ = true;
  } else {
    same_ = 0;
  }
  if (step < 0 || step > kMaxStepTicks) {
    wall_ms_ = a, ts_ = 0, ext_ = 0, last_ts_ = rtp, pending_ = false;
    return {Monotonic(a), true};
  }
  ext_ += step;
  last_ts_ = rtp;
  if (arrival_) return {Monotonic(a), false};
  int64_t p = wall_ms_ + (ext_ - ts_) / 90;
  if (p - a > kAheadMs) {
    wall_ms_ += a - p;
    p = a;
  }
  if (p - a > kDriftMs || a - p > kDriftMs) pending_ = true;
  int64_t r = p;
  if (pending_ && key) {
    pending_ = false;
    wall_ms_ = a, ts_ = ext_;
    reanchors_.push_back(a);
    if (reanchors_.size() >= 3 && reanchors_.back() - reanchors_[reanchors_.size() - 3] < kReanchorWindowMs) arrival_ = true;
    if (reanchors_.size() > kReanchorsKept) reanchors_.pop_front();
    r = a;
  }
  return {Monotonic(r), false};
}

}  // namespace tavrel::recording
