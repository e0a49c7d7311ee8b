#include "vision/pipeline/stream_clock.h"

#include <algorithm>
#include <limits>

namespace tavrel::vision::pipeline {
namespace {

using Wide = __int128;

constexpr Wide kSecond = 1'000'000'000;
// A gap or a disagreement between arrival and media time beyond these is a
// stall, a jump or a restart of the camera's clock: the window starts again.
constexpr Wide kMaxGap = 5 * kSecond;
constexpr Wide kMaxSkew = kSecond;
// The minimum is kept over windows of 10 s, the previous one included, so
// the base covers the last 10 to 20 s.
constexpr Wide kWindow = 10 * kSecond;
constexpr Nanos kMaxLateForFrameTime = std::chrono::seconds(3);

// ext × 10^9 / 90000 needs 128 bits: in 64 it overflows after about 28.5 h
// of stream.
Wide MediaNanos(Wide ticks) { return ticks * kSecond / 90000; }

Nanos Saturate(Wide v) {
  constexpr Wide hi = std::numeric_limits<int64_t>::max();
  constexpr Wide lo = std::numeric_limits<int64_t>::min();
  return Nanos(int64_t(std::clamp(v, lo, hi)));
}

// Timestamps wrap: the step is their difference as a signed 32-bit value.
int32_t TsStep(uint32_t from, uint32_t to) { return static_cast<int32_t>(to - from); }

}  // namespace

StreamClock::Wide StreamClock::OffsetLocked(int64_t at_ns, Wide ext) const { return Wide(at_ns) - MediaNanos(ext); }

StreamClock::Wide StreamClock::BaseLocked() const { return have_prev_ ? std::min(min_cur_, min_prev_) : min_cur_; }

StreamClock::Step StreamClock::Observe(int64_t now_ns, uint32_t ts) {
  std::lock_guard lock(mu_);
  ++packets_;
  Step out;
  Wide gap = 0, media_gap = 0;
  if (have_last_) {
    gap = Wide(now_ns) - Wide(last_at_ns_);
    int32_t step = TsStep(last_ts_, ts);
    ext_ += step;
    max_gap_ = std::max(max_gap_, gap);
    media_gap = MediaNanos(step);
  }
  last_at_ns_ = now_ns;
  last_ts_ = ts;
  have_last_ = true;
  Wide e = OffsetLocked(now_ns, ext_);
  if (!have_window_ || gap > kMaxGap || media_gap - gap > kMaxSkew || gap - media_gap > kMaxSkew) {
    min_cur_ = e;
    have_prev_ = false;
    win_start_ns_ = now_ns;
    have_window_ = true;
  } else if (Wide(now_ns) - Wide(win_start_ns_) > kWindow) {
    min_prev_ = min_cur_;
    have_prev_ = true;
    min_cur_ = e;
    win_start_ns_ = now_ns;
  }
  min_cur_ = std::min(min_cur_, e);
  out.gap = Saturate(gap);
  out.media_gap = Saturate(media_gap);
  out.lateness = Saturate(e - BaseLocked());
  return out;
}

Nanos StreamClock::Lateness(int64_t t_ns, uint32_t ts) const {
  std::lock_guard lock(mu_);
  if (!have_last_ || !have_window_) return Nanos(0);
  Wide e = OffsetLocked(t_ns, ext_ - TsStep(ts, last_ts_));
  // A picture earlier than the base is on time, not early.
  return Saturate(std::max<Wide>(0, e - BaseLocked()));
}

std::pair<int64_t, uint32_t> StreamClock::LastPacket() const {
  std::lock_guard lock(mu_);
  return {last_at_ns_, last_ts_};
}

std::pair<uint64_t, Nanos> StreamClock::Snapshot() const {
  std::lock_guard lock(mu_);
  return {packets_, Saturate(max_gap_)};
}

void StreamClock::Reset() {
  std::lock_guard lock(mu_);
  have_last_ = false;
  last_at_ns_ = 0;
  last_ts_ = 0;
  have_window_ = false;
  win_start_ns_ = 0;
}

void StreamClock::ResetMaxGap() {
  std::lock_guard lock(mu_);
  max_gap_ = 0;
}

int64_t FrameTime(int64_t arrival_ns, Nanos lateness) {
  if (lateness > Nanos(0) && lateness < kMaxLateForFrameTime) return arrival_ns - lateness.count();
  return arrival_ns;
}

}  // namespace tavrel::vision::pipeline
