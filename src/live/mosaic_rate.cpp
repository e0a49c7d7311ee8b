#include "live/mosaic_rate.h"

#include <algorithm>

namespace tavrel::live {
namespace {

constexpr int64_t kFirstRate = 250000;
constexpr int64_t kFloorRate = 120000;
constexpr int64_t kFresh = 2000;        // ms a drop or loss report counts
constexpr int64_t kRecentDown = 10000;  // ms a decrease counts as recent
constexpr int64_t kCapMemory = 60000;   // ms the ceiling is kept
constexpr double kHighLoss = 0.1;

}  // namespace

int64_t MosaicRate::Next(int64_t now_ms, int64_t target, const MosaicFeedback& fb) {
  if (rate_ == 0) {
    rate_ = std::max(std::min(target, kFirstRate), target / 4);
    changed_at_ms_ = now_ms;
    return rate_;
  }
  if (target < rate_) rate_ = target;
  const bool dropped = fb.drop_at_ms > changed_at_ms_ && now_ms - fb.drop_at_ms < kFresh;
  const bool lossy = fb.loss > kHighLoss && fb.loss_at_ms > changed_at_ms_ && now_ms - fb.loss_at_ms < kFresh;
  if (dropped || lossy) {
    Decrease(now_ms, fb.remb);
  } else if (rate_ < target) {
    Increase(now_ms, target);
  }
  return rate_;
}

void MosaicRate::Decrease(int64_t now_ms, int64_t remb) {
  const bool recent = down_at_ms_ != 0 && now_ms - down_at_ms_ < kRecentDown;
  int64_t wait = 1000;
  if (recent && changed_at_ms_ == down_at_ms_ && !(remb > 0 && remb < rate_ * 7 / 10)) wait = 3000;
  if (now_ms - changed_at_ms_ < wait) return;
  int64_t candidate = rate_ * 85 / 100;
  if (remb > 0 && remb < candidate) candidate = remb;
  candidate = std::max(candidate, kFloorRate);
  if (!recent) {
    if (cap_ > 0 && down_at_ms_ != 0 && now_ms - down_at_ms_ < kCapMemory) {
      cap_ = std::max(candidate, cap_ * 85 / 100);
    } else {
      cap_ = std::max(candidate, rate_ * 6 / 10);
      if (remb > 0) cap_ = std::max(candidate, remb);
    }
  }
  if (candidate < rate_) {
    rate_ = candidate;
    changed_at_ms_ = now_ms;
  }
  down_at_ms_ = now_ms;
}

void MosaicRate::Increase(int64_t now_ms, int64_t target) {
  const bool never_down = down_at_ms_ == 0;
  int64_t candidate = never_down ? rate_ * 2 : rate_ * 5 / 4;
  if (now_ms - changed_at_ms_ < (never_down ? 2500 : 6000)) return;
  if (cap_ > 0) {
    if (never_down || now_ms - down_at_ms_ >= kCapMemory) {
      cap_ = 0;
    } else {
      candidate = cap_;
    }
  }
  if (candidate >= target * 19 / 20) candidate = target;
  if (candidate > rate_ * 21 / 20 || (candidate == target && candidate > rate_)) {
    rate_ = candidate;
    changed_at_ms_ = now_ms;
  }
}

int64_t MosaicRate::Pace() const {
  const int64_t p = std::max(rate_ * 5 / 2, int64_t{600000});
  if (cap_ <= 0) return p;
  return std::min(p, std::max(rate_ * 12 / 10, cap_ * 115 / 100));
}

MosaicShape ShapeMosaic(int cw, int ch, int64_t rate, int max_fps, int width_hint) {
  struct Step {
    int num, den;
  };
  static constexpr Step kSteps[] = {{1, 1}, {3, 4}, {1, 2}};
  const auto side = [](int v, Step s) { return std::max(2, (v * s.num / s.den) & ~1); };
  const int top_fps = std::max(max_fps, 1);
  MosaicShape shape;
  for (const Step s : kSteps) {
    const int w = side(cw, s), h = side(ch, s);
    if (s.num != s.den && (w < 320 || h < 180)) return shape;
    int need = std::min(top_fps, 10);
    if (width_hint > 0 && width_hint < w) need = need * 5 / 4;
    const auto carried = static_cast<int64_t>(static_cast<double>(rate) / (static_cast<double>(w) * h * 0.035));
    shape = {static_cast<int>(std::min<int64_t>(std::max<int64_t>(carried, 5), top_fps)), w, h};
    if (carried >= need) return shape;
  }
  return shape;
}

}  // namespace tavrel::live
