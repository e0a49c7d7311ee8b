// What the lock monitor is given and what it hands out: lock definitions,
// the frame's detections and tracks, events, statuses and reference
// pictures. Plain values; every box is in picture fractions 0..1.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vision/geom/region.h"
#include "vision/img/rgb.h"
#include "vision/lock/box.h"

namespace tavrel::lock {

using Duration = std::chrono::milliseconds;

enum class LockKind { kObject, kZone };
std::string_view LockKindName(LockKind k);  // "object", "zone"

enum class Sensitivity { kLow, kMedium, kHigh };
// "low", "high"; anything else is medium.
Sensitivity SensitivityOf(std::string_view name);
std::string_view SensitivityName(Sensitivity s);

// The sensitivity `steps` levels below level (high, medium, low; an unknown
// level counts as medium, negative steps as 0), and whether that went past
// the lowest: automatic tuning stops lowering there.
struct LessSensitiveResult {
  Sensitivity level = Sensitivity::kMedium;
  bool at_lowest = false;
  bool operator==(const LessSensitiveResult&) const = default;
};
LessSensitiveResult LessSensitive(std::string_view level, int steps);

enum class State { kUnknown, kInPlace, kMoved, kRemoved, kOccluded, kDisarmed };
// "unknown", "in_place", "moved", "removed", "occluded", "disarmed".
std::string_view StateName(State s);

enum class EventKind {
  kCameraMoved,
  kMoved,
  kRemoved,
  kOccluded,
  kApproaching,
  kTouched,
  kZoneEntered,
  kLoitering,
};
// "camera_moved", "lock_moved", "lock_removed", "lock_occluded",
// "lock_approaching", "lock_touched", "zone_entered", "lock_loitering".
std::string_view EventKindName(EventKind k);

// One lock as the object-locks service defines it.
struct Lock {
  std::string id;
  LockKind kind = LockKind::kObject;
  Rect box;                                      // the object, or the zone's bounds
  vision::geom::RegionPtr zone;                  // a zone drawn as shapes; null for a plain box
  std::vector<std::pair<float, float>> polygon;  // a zone drawn as one polygon, used without `zone`
  std::string cls;                               // detector label; empty = by appearance only
  bool moved = false;                            // raise lock_moved
  bool removed = false;                          // raise lock_removed
  bool entered = false;                          // raise zone_entered
  bool touched = false;                          // raise lock_touched
  Duration loiter{0};                            // lock_loitering after this long near; 0 = off
  // How close counts as near, metres: exactly 0 = overlapping the widened
  // box; negative = 0 m (standing at the object).
  float near_meters = 0;
  bool occluded = false;     // raise lock_occluded
  Duration occluded_for{0};  // hidden this long first; <= 0 means 10 s
  Sensitivity sensitivity = Sensitivity::kMedium;
  bool include_family = false;  // known household members count like strangers
  bool armed = false;
};

// One detection of the frame.
struct Object {
  Rect box;
  std::string label;
  float score = 0;
};

// One confirmed track of the frame.
struct Track {
  uint64_t id = 0;
  Rect box;
  bool person = false;
  std::string label;
  bool known = false;     // recognised as a household member
  std::string person_id;  // the recognised person, else empty
};

struct Event {
  EventKind kind = EventKind::kCameraMoved;
  std::string lock_id;  // empty for camera_moved
  uint64_t track_id = 0;
  std::string person_id;
  int64_t at_ms = 0;
  float shift = 0;   // displacement in home diagonals
  float meters = 0;  // displacement in metres, 0 when unknown
  bool operator==(const Event&) const = default;
};

struct Status {
  std::string lock_id;
  State state = State::kUnknown;
  int64_t since_ms = 0;
  bool operator==(const Status&) const = default;
};

// A lock's own reference picture; an empty picture means the lock has one
// that is not available.
struct OwnReference {
  img::RGB pic;
  int64_t at_ms = 0;
};

// The camera's day and night reference pictures (empty = none) and the
// locks' own ones by lock id.
struct References {
  img::RGB day;
  img::RGB night;
  int64_t day_at_ms = 0;
  int64_t night_at_ms = 0;
  std::map<std::string, OwnReference, std::less<>> own;
};

}  // namespace tavrel::lock
