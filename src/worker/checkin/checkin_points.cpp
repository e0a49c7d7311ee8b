#include "worker/checkin/checkin_points.h"

namespace tavrel::worker {

PointList CheckinPoints::Get() {
  std::lock_guard lock(mu_);
  const int64_t now = clock_.NowMs();
  if (points_ && now - at_ms_ <= kPointsForMs && now >= at_ms_) return points_;
  std::vector<checkin::Point> loaded;
  try {
    loaded = load_();
  } catch (const std::exception&) {
    // Nobody is checked in from an unreadable table; tried again soon.
    loaded.clear();
  }
  at_ms_ = now;
  points_ = std::make_shared<const std::vector<checkin::Point>>(std::move(loaded));
  return points_;
}

}  // namespace tavrel::worker
