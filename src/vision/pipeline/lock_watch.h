// What the camera's lock watching hands its monitor and what it reports
// back: tracks as the monitor sees them, the changes of lock states, and
// the pacing of "lock_people".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/detect/object.h"
#include "vision/lock/lock.h"
#include "vision/pipeline/track_state.h"
#include "vision/track/tracker.h"

namespace tavrel::vision::pipeline {

// Published lock statuses: a list once made is never changed.
using LockStatusList = std::shared_ptr<const std::vector<lock::Status>>;

// A pixel box as fractions of a w x h picture.
lock::Rect NormalisedLockBox(const img::Rect& px, int64_t w, int64_t h);

// A confirmed track as the monitor sees it. Only a face decision names a
// person for the locks: a name carried over by re-tracking does not.
lock::Track LockTrackOf(const track::Track& t, const TrackState& st, int64_t w, int64_t h);

// The statuses of next whose state differs from the one prev held for the
// same lock (a lock missing from prev had the empty state), in next's order.
std::vector<lock::Status> ChangedStates(const std::vector<lock::Status>& prev, const std::vector<lock::Status>& next);

// "lock_people" at most every 200 ms while people are near, and once with
// an empty list when they have gone.
class PeoplePacing {
 public:
  // Less than 200 ms since the last report: no need to ask for the list.
  bool Paused(int64_t now_ns) const;
  // Whether to report the list (empty: nobody near) at now_ns.
  bool Due(int64_t now_ns, bool empty);

 private:
  int64_t last_ns_ = 0;
  bool shown_ = false;
};

}  // namespace tavrel::vision::pipeline
