// Training frames and their harvests, view priors, and event track paths:
// caches of the look-learning and timeline features, each replaced as a
// whole by its writer.
//
// Frames and harvests go with their event rows, priors with their camera
// and paths with their event, through the schema. See store.h for
// threading and errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "store/store.h"

namespace tavrel::store {

inline constexpr int64_t kHarvestPruneBatch = 200;

struct Harvest {
  std::string event_id = {};  // the displayed event
  std::string state = {};     // ready, no_clip
  std::string sig = {};       // what the frames were made from; empty when partial
  std::string meta = {};      // JSON
  int64_t created_ms = 0;
};

struct EventFrame {
  std::string id = {};        // "frm_", derived from track and moment
  std::string event_id = {};  // the displayed event
  std::string track_id = {};  // the event row of the track
  int64_t ts_ms = 0;
  std::string meta = {};  // JSON
  base::Bytes jpeg = {};  // the person's crop
  int64_t created_ms = 0;
};

struct TrackPath {
  std::string event_id = {};
  std::string did = {};
  uint64_t track_id = 0;
  std::string kind = {};
  std::string person_id = {};
  std::string points = {};  // JSON of the compact path
  int64_t start_ms = 0;
  int64_t updated_ms = 0;
};

// The frame ids of an event that must outlive a prune (empty: none).
using KeepFrames = std::function<std::vector<std::string>(const std::string& event_id)>;

// Replaces the event's harvest in one transaction: its frames become the
// new frames (written under the harvest's event and creation time) plus
// the earlier ones named in keep_ids.
void PutHarvest(Store& s, const Harvest& h, const std::vector<EventFrame>& frames,
                const std::vector<std::string>& keep_ids);
Harvest HarvestOf(Store& s, std::string_view event_id);  // kErrNotFound
// The event's frames without their JPEG, by track, moment, then id.
std::vector<EventFrame> EventFrames(Store& s, std::string_view event_id);
// The frame with its JPEG; kErrNotFound unless it belongs to the event.
EventFrame GetEventFrame(Store& s, std::string_view event_id, std::string_view frame_id);
// Removes up to kHarvestPruneBatch harvests created before before_ms with
// their frames, except those keep names; returns how many. keep runs with
// the store free, so it may read the store. Not atomic.
int64_t PruneHarvests(Store& s, int64_t before_ms, const KeepFrames& keep);

// Camera id to prior (JSON).
std::map<std::string, std::string> ViewPriors(Store& s);
void PutViewPrior(Store& s, std::string_view did, std::string_view data, int64_t now_ms);

// Inserts, or replaces kind, person, points and times (the camera and
// track stay as first written). kErrNotFound when the event row is gone.
void PutTrackPath(Store& s, const TrackPath& p);
// The paths of the events, by start.
std::vector<TrackPath> TrackPaths(Store& s, const std::vector<std::string>& event_ids);

}  // namespace tavrel::store
