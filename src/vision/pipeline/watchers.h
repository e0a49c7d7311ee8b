// Frame watchers: a feature that needs the analysed frames themselves
// (guided enrolment) registers one function per camera; on every frame that
// ran detection the camera hands it the SD picture, the nearest HD picture
// and the persons it sees with their tracks and names.
//
// Threading: the function runs on the camera's task and must never block:
// its time delays the camera's frame. The pictures are shared with the
// pipeline and observations: a watcher may keep them, never change them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vision/img/rect.h"
#include "vision/pipeline/observation.h"
#include "vision/track/tracker.h"

namespace tavrel::vision::pipeline {

struct WatchPerson {
  img::Rect box{};  // SD pixels, the detection's
  float score = 0;
  uint64_t track_id = 0;    // 0: no live person track overlaps it by more than half
  std::string person_id{};  // the matched track's current known person, or empty
};

struct WatchFrame {
  std::string camera{};
  int64_t time_ns = 0;  // frame time
  RGBPtr sd{};
  NV12Ptr hd{};                        // the HD picture nearest the frame, or null
  std::vector<WatchPerson> persons{};  // the person detections, in detector order
  int degrade = 0;                     // the effective degrade level
};

using WatchFn = std::function<void(const WatchFrame&)>;

// One registration; its identity tells a stop function whether the entry
// is still its own.
struct Watcher {
  WatchFn fn;
};

// Published whole and never changed: every change publishes a new map.
using WatchMap = std::unordered_map<std::string, std::shared_ptr<const Watcher>>;

// A copy of map (null counts as empty) with camera mapped to add, or, when
// add is null, without camera's entry if that entry is remove.
std::shared_ptr<const WatchMap> WithWatcher(const std::shared_ptr<const WatchMap>& map, const std::string& camera,
                                            std::shared_ptr<const Watcher> add, const Watcher* remove);

// The tentative or confirmed person track whose IoU with box is largest
// and above 0.5 (the first of equal ones), or null.
const track::Track* WatchedTrack(const img::Rect& box, const std::vector<track::Track>& tracks);

}  // namespace tavrel::vision::pipeline
