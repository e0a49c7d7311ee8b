#include "locks/push_text.h"

#include <cmath>

namespace tavrel::locks {
namespace {

constexpr char kTimeSensitive[] = "time_sensitive";

struct Row {
  std::string_view kind;
  std::string_view loc_key;
  bool lock_in_body;  // loc_args start with the lock's name
  bool urgent;
  std::string_view title;  // empty: no title
};

// One row per event kind with a lock; camera_moved and camera_offline
// have no lock and no title. lock_moved, lock_touched and
// lock_approaching choose their title below.
constexpr Row kRows[] = {
    {"lock_moved", "event.object_moved", true, true, "lock.push.moved"},
    {"lock_removed", "event.object_removed", true, true, "lock.push.removed"},
    {"lock_touched", "event.object_touched", true, true, "lock.push.touched"},
    {"lock_approaching", "event.object_approaching", true, true, "lock.push.approaching"},
    {"zone_entered", "event.zone_entered", true, false, "lock.push.zone_entered"},
    {"lock_occluded", "event.object_occluded", true, false, "lock.push.occluded"},
    {"lock_loitering", "event.loitering", false, false, "lock.push.loitering"},
    {"camera_offline", "camera.offline", false, false, ""},
};
constexpr Row kCameraMoved = {"camera_moved", "camera.moved", false, false, ""};

const Row& RowOf(std::string_view kind) {
  for (const Row& r : kRows) {
    if (r.kind == kind) return r;
  }
  return kCameraMoved;
}

// The moved title: a distance in centimetres below 0.95 m (at least 10),
// else whole metres and tenths.
void MovedTitle(PushText& t, const std::string& lock, float m) {
  const std::optional<int64_t> tenths = Tenths(m);
  // The comparison stays in float, as the distance arrived.
  if (!(m > 0) || !tenths) {
    t.title_loc_key = "lock.push.moved";
    t.title_loc_args = {lock};
  } else if (m < 0.95f) {
    t.title_loc_key = "lock.push.moved_cm";
    t.title_loc_args = {lock, std::to_string(std::max<int64_t>(*tenths * 10, 10))};
  } else {
    t.title_loc_key = "lock.push.moved_m";
    t.title_loc_args = {lock, std::to_string(*tenths / 10), std::to_string(*tenths % 10)};
  }
}

}  // namespace

int64_t Rank(std::string_view kind) {
  if (kind == "lock_removed" || kind == "lock_moved") return 3;
  if (kind == "lock_touched" || kind == "zone_entered" || kind == "lock_occluded" || kind == "lock_loitering") return 2;
  if (kind == "lock_approaching") return 1;
  return 0;
}

std::optional<int64_t> Tenths(float meters) {
  if (!std::isfinite(meters) || std::fabs(meters) > kMaxShownMeters) return std::nullopt;
  // std::round rounds halves away from zero.
  return static_cast<int64_t>(std::round(static_cast<double>(meters) * 10.0));
}

PushText LockPushText(const PushFacts& f) {
  const Row& row = RowOf(f.kind);
  PushText t;
  const bool offline = f.kind == "camera_offline";
  t.category = offline ? "camera_offline" : "lock_alert";
  t.kind = offline ? "camera_offline" : "lock";
  t.loc_key = std::string(row.loc_key);
  const std::string lock(f.lock), camera(f.camera), person(f.person);
  if (row.lock_in_body) t.loc_args.push_back(lock);
  t.loc_args.push_back(camera);
  if (row.urgent) t.level = kTimeSensitive;
  if (row.title.empty() || lock.empty()) return t;
  if (f.kind == "lock_moved") {
    MovedTitle(t, lock, f.meters);
    return t;
  }
  t.title_loc_key = std::string(row.title);
  t.title_loc_args = {lock};
  if ((f.kind == "lock_touched" || f.kind == "lock_approaching") && !person.empty()) {
    t.title_loc_key += "_by";
    t.title_loc_args.push_back(person);
  }
  return t;
}

}  // namespace tavrel::locks
