#include "live/bw_control.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "live/slot_quality.h"

namespace tavrel::live {
namespace {

std::shared_mutex tuning_mu;
Tuning& TuningRecord() {
  static Tuning t;
  return t;
}

}  // namespace

Tuning CurrentTuning() {
  std::shared_lock lock(tuning_mu);
  return TuningRecord();
}

void SetTuning(Tuning t) {
  std::unique_lock lock(tuning_mu);
  TuningRecord() = std::move(t);
}

void BwControl::SetTier(const Tuning& t, const AutoEntry& e, int tier) {
  if (t.trace) t.trace(fmt::format("{} tier {} -> {} (view {})", e.id, e.v.tier, tier, e.v.view));
  e.slot->SetTier(tier);
}

void BwControl::Step(int64_t now, std::optional<SctpFigures> f, base::Millis d, bool app_bad,
                     const std::function<std::vector<AutoEntry>()>& slots) {
  Tuning t = CurrentTuning();
  if (!f) return;  // no SCTP yet: keep no timestamps
  rtt_ = f->rtt;
  if (!started_) {
    started_ = true;
    last_at_ = now;
    last_sent_ = f->bytes_sent;
    up_wait_ = t.up_wait_base;
    return;
  }
  bool sent_any = f->bytes_sent != last_sent_;
  uint64_t sent = f->bytes_sent > last_sent_ ? f->bytes_sent - last_sent_ : 0;
  double r = 8.0 * static_cast<double>(sent) / std::max(static_cast<double>(now - last_at_) / 1000.0, 0.001);
  last_at_ = now;
  last_sent_ = f->bytes_sent;

  // The estimate falls only while data waits (the link is the limit);
  // otherwise it can only rise.
  if (f->buffered > kEstimateBuffer && r > 0) {
    est_ = est_ == 0 ? r : 0.7 * est_ + 0.3 * r;
    est_at_ = now;
  } else if (r > est_) {
    est_ = r;
    est_at_ = now;
  }
  if (f->buffered == 0 || sent_any) {
    stuck_at_ = 0;
  } else if (stuck_at_ == 0) {
    stuck_at_ = now;
  }
  delay_ = d;
  smooth_ = (7 * smooth_ + 3 * std::chrono::nanoseconds(d)) / 10;
  bool not_good = smooth_ >= t.good_delay || app_bad;
  if (not_good) {
    good_since_ = 0;
  } else if (good_since_ == 0) {
    good_since_ = now;
  }
  weak_ = d > t.weak_delay || (stuck_at_ != 0 && now - stuck_at_ >= t.stuck_for.count());
  if (up_at_ != 0) {
    if (not_good) {
      up_wait_ = std::min(t.up_wait_max, 2 * up_wait_);
      up_at_ = 0;
      blocked_[up_slot_] = now + up_wait_.count();
    } else if (now - up_at_ > t.up_confirm.count()) {
      up_wait_ = t.up_wait_base;
      up_at_ = 0;
    }
  }

  auto list = slots();
  // Only slots still under automatic control stay blocked.
  std::erase_if(blocked_, [&](const auto& b) {
    return std::none_of(list.begin(), list.end(), [&](const AutoEntry& e) { return e.id == b.first; });
  });
  if (list.empty()) return;
  if (t.trace && (now / 250) % 8 == 0) {
    t.trace(fmt::format("delay {}ms smooth {}ms weak {} upWait {}ms good {} est {:.0f}", delay_.count(),
                        std::chrono::duration_cast<base::Millis>(smooth_).count(), weak_, up_wait_.count(),
                        good_since_ != 0, est_));
  }

  auto at_least = [&](int selected, int others) {
    for (const auto& e : list) {
      int want = std::max(e.v.tier, e.v.selected ? selected : others);
      if (want != e.v.tier) SetTier(t, e, want);
    }
    last_down_ = now;
  };
  if (weak_) return at_least(kTierSD, kTierPaused);
  if (d > t.down_delay) return at_least(kTierSD, kTierKeyframes);
  bool smooth_bad = smooth_ > t.good_delay || app_bad;
  if (smooth_bad) {
    if (now - last_down_ < t.down_gap.count()) return;
    // Lowest priority first; a gradual step never pauses a track.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      int limit = it->v.selected ? kTierSD : kTierKeyframes;
      if (it->v.track && it->v.tier == kTierSD) continue;
      if (it->v.tier < limit) {
        SetTier(t, *it, it->v.tier + 1);
        last_down_ = now;
        return;
      }
    }
    return;
  }
  if (good_since_ == 0 || now - good_since_ < up_wait_.count() || up_at_ != 0 ||
      now - last_down_ < up_wait_.count()) {
    return;
  }
  double total = 0;
  for (const auto& e : list) total += static_cast<double>(e.v.bitrate);
  if (est_ > 0 && now - est_at_ < kEstimateFreshMs && 1.3 * total > est_) return;  // no headroom for more
  for (const auto& e : list) {
    auto b = blocked_.find(e.id);
    if (b != blocked_.end()) {
      if (b->second > now) continue;
      blocked_.erase(b);
    }
    if (e.v.view >= e.v.tier) continue;
    int up = e.v.track && e.v.tier == kTierPaused ? kTierSD : e.v.tier - 1;
    SetTier(t, e, up);
    up_at_ = now;
    good_since_ = now;
    up_slot_ = e.id;
    return;
  }
}

}  // namespace tavrel::live
