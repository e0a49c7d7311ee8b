// The check-in points as sightings and crossings read them: a cache of the
// stored points, read again once it is more than kPointsFor old, or at once
// when the clock went back (a cache stamped in the future would otherwise
// stay until the clock caught up).
//
// Threads: any; mu_ guards the cached list alone and is held around the
// load, so a burst of callers reads the store once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "checkin/point.h"

namespace tavrel::worker {

inline constexpr int64_t kPointsForMs = 3'000;

using PointList = std::shared_ptr<const std::vector<checkin::Point>>;

class CheckinPoints {
 public:
  // load: the stored points in order; throws the store's failure.
  CheckinPoints(base::Clock& clock, std::function<std::vector<checkin::Point>()> load)
      : clock_(clock), load_(std::move(load)) {}

  // The points; never null. A failed load gives an empty list, kept for the
  // same kPointsForMs.
  PointList Get();

 private:
  base::Clock& clock_;
  std::function<std::vector<checkin::Point>()> load_;
  std::mutex mu_;          // guards at_ms_ and points_
  int64_t at_ms_ = 0;      // when points_ was loaded
  PointList points_ = {};  // null until the first load
};

}  // namespace tavrel::worker
