// Check-ins from tracks: an identified person's track that goes into a zone
// point's zone, or through a door made of two zones of one camera, becomes
// an automatic "in", "out" or "seen" at that point. Sides are confirmed by
// three path points in a row (the track's first side makes no in or out),
// and crossings confirmed before the track has a person wait in its state
// until one is named, or end with the track.
//
// Threads: Update runs on the track feed's one task, which owns the track
// states and their crossing records. The check-in lock is taken only
// around one write (ApplyAuto for doors, Generate for zones); announcing
// runs after it is released.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analysis/engine.h"
#include "analysis/line_crossing.h"
#include "checkin/point.h"
#include "worker/checkin/checkin_points.h"
#include "zones/track_zones.h"

namespace tavrel::worker {

struct TrackState;
class Presence;
class CheckinEvents;

// Crossings waiting for the track's person, per track and point; the
// oldest go first past this.
inline constexpr size_t kMaxPendingCrossings = 16;

// The side codes of a crossing record.
inline constexpr int8_t kInside = 1;
inline constexpr int8_t kOutside = -1;
inline constexpr int8_t kBetween = 2;  // a door's: in neither zone

struct PendingCrossing {
  std::string kind = {};  // in, out, seen
  int64_t at_ms = 0;      // the first point of the run that confirmed it
  std::string method = {};
};

// One track at one point.
struct Crossing {
  analysis::SideRun side = {};
  bool seen_done = false;
  std::deque<PendingCrossing> pending = {};
  int64_t last_out_ms = 0, last_in_ms = 0;  // doors: the latest point on each side
};

struct CrossingsOptions {
  Presence* presence = nullptr;     // its store, clock, zone, state and names
  CheckinEvents* events = nullptr;  // Generate of zone check-ins
  // The points, through the 3 s cache.
  std::function<PointList()> points = {};
  // The camera's tracking zones as regions (the feed's short cache).
  std::function<zones::Regions(const std::string& did)> zones = {};
};

class Crossings {
 public:
  explicit Crossings(CrossingsOptions options) : o_(std::move(options)) {}

  // Steps the track's crossing records through the update's points and
  // writes what is confirmed once the track has a person.
  void Update(TrackState& st, const analysis::TrackPath& report);

 private:
  void Door(Crossing& c, const checkin::Point& p, const zones::Regions& regions,
            const std::vector<vision::pipeline::PathPoint>& points, int64_t window_ms);
  void Zone(Crossing& c, const checkin::Point& p, const vision::geom::RegionPtr& region,
            const std::vector<vision::pipeline::PathPoint>& points);
  // Writes the record's pending crossings in order once the track has a
  // person; they wait otherwise.
  void HandOver(TrackState& st, Crossing& c, const checkin::Point& p);
  // One crossing, unless outside the point's schedule or groups, or the
  // track has no event row.
  void Write(TrackState& st, const PendingCrossing& x, const checkin::Point& p);

  CrossingsOptions o_;
};

}  // namespace tavrel::worker
