// Who hides the object, which tracks are the object itself, and when
// someone was last near it.
#include <cmath>

#include "vision/lock/lock_steps.h"
#include "vision/lock/measure.h"
#include "vision/lock/proximity.h"

namespace tavrel::lock {
namespace {

// A track on the lock box with more overlap than this is the object itself.
constexpr float kSelfIoU = 0.3f;
// A vehicle counts as moving for this long after it last moved.
constexpr Duration kMovingFor = std::chrono::seconds(5);
// Part of the lock box a track must hide to cover it.
constexpr float kCoverShare = 0.15f;
constexpr float kMinArea = 0.000001f;
constexpr Duration kDefaultOccludedFor = std::chrono::seconds(10);
// Without an occluder this long, a new occlusion may be reported.
constexpr Duration kClearFor = std::chrono::seconds(2);
// The object stays unobserved this long after it is uncovered.
constexpr Duration kSettle = std::chrono::seconds(1);
// Someone within this many metres was near the object.
constexpr double kNearMeters = 1.5;

bool RecentlyMoved(const LockState& s, uint64_t id, int64_t now_ms) {
  const auto it = s.vehicles.find(id);
  return it != s.vehicles.end() && it->second.moved_at_ms != 0 &&
         Duration(now_ms - it->second.moved_at_ms) < kMovingFor;
}

void Occlusion(LockState& s, const Track* occluder, const FrameView& f, std::vector<Event>& out) {
  if (occluder == nullptr) {
    s.clear_for += f.dt;
    if (s.clear_for >= kClearFor) {
      s.occlude_for = Duration{0};
      s.occluded_fired = false;
    }
    return;
  }
  s.clear_for = Duration{0};
  s.occlude_for += f.dt;
  const Duration limit = s.def.occluded_for > Duration{0} ? s.def.occluded_for : kDefaultOccludedFor;
  if (s.def.occluded && !s.occluded_fired && s.occlude_for >= limit) {
    s.occluded_fired = true;
    out.push_back(Event{.kind = EventKind::kOccluded,
                        .lock_id = s.def.id,
                        .track_id = occluder->id,
                        .person_id = occluder->person_id,
                        .at_ms = f.now_ms});
  }
}

}  // namespace

bool IsSelf(const LockState& s, const Track& t, uint64_t self_person) {
  if (t.person) return s.def.cls == "person" && t.id == self_person;
  return t.box.IoU(s.def.box) > kSelfIoU && (s.def.cls.empty() || SameFamily(t.label, s.def.cls));
}

uint64_t SelfPerson(const LockState& s, std::span<const Track> tracks) {
  if (s.def.cls != "person") return 0;
  uint64_t best = 0;
  float best_iou = kSelfIoU;
  for (const Track& t : tracks) {
    if (!t.person) continue;
    const float iou = t.box.IoU(s.def.box);
    if (iou > best_iou) {
      best_iou = iou;
      best = t.id;
    }
  }
  return best;
}

bool VehicleMoving(LockState& s, uint64_t id, const Rect& box, int64_t now_ms) {
  const auto it = s.vehicles.find(id);
  if (it == s.vehicles.end()) {
    if (s.vehicles.size() > kMaxVehicles) s.vehicles.clear();
    s.vehicles[id] = VehicleSeen{box, 0};
    return false;
  }
  VehicleSeen& v = it->second;
  const img::Point a = box.Center(), b = v.box.Center();
  if (std::hypot(a.x - b.x, a.y - b.y) > 0.1 * Diag(box) || box.IoU(v.box) < 0.8f) {
    v = VehicleSeen{box, now_ms};
  }
  return v.moved_at_ms != 0 && Duration(now_ms - v.moved_at_ms) < kMovingFor;
}

bool Covered(LockState& s, const FrameView& f, const Rect& box, std::vector<Event>& out) {
  const uint64_t self = SelfPerson(s, f.tracks);
  const float need = kCoverShare * std::max(box.Area(), kMinArea);
  bool covered = false;
  const Track* occluder = nullptr;
  for (const Track& t : f.tracks) {
    if (!(t.box.Intersect(box).Area() >= need)) continue;
    if (IsSelf(s, t, self) || s.self_tracks.contains(t.id)) continue;
    // A parked car does not hide the object: the view learns it.
    if (!t.person && !VehicleMoving(s, t.id, t.box, f.now_ms)) continue;
    covered = true;
    if (occluder == nullptr && (!t.person || !t.known || s.def.include_family)) occluder = &t;
  }
  if (s.def.cls != "person") {
    for (const Object& o : f.objects) {
      if (o.label == "person" && o.box.Intersect(box).Area() >= need) covered = true;
    }
  }
  Occlusion(s, occluder, f, out);
  if (covered) {
    s.was_covered = true;
  } else if (s.was_covered) {
    // An absence measured while covered is forgotten.
    s.was_covered = false;
    s.settle_until_ms = f.now_ms + kSettle.count();
    s.ResetAway();
  }
  return covered;
}

void Interaction(LockState& s, const FrameView& f, const Rect& box) {
  const Rect near_box = box.Expand(0.5f);
  const uint64_t self = SelfPerson(s, f.tracks);
  auto near = [&](const Rect& b, bool person) {
    return b.Intersect(near_box).Area() > 0 || (person && Proximity(f.w(), f.h(), b, box) <= kNearMeters);
  };
  for (const Track& t : f.tracks) {
    if (s.self_tracks.contains(t.id)) continue;
    if (!t.person && IsSelf(s, t, self)) continue;
    if (t.person && self != 0 && t.id == self) continue;
    if (!t.person && !RecentlyMoved(s, t.id, f.now_ms)) continue;
    if (near(t.box, t.person)) {
      s.last_near_ms = f.now_ms;
      return;
    }
  }
  if (s.def.cls == "person") return;
  for (const Object& o : f.objects) {
    if (o.label == "person" && near(o.box, true)) {
      s.last_near_ms = f.now_ms;
      return;
    }
  }
}

}  // namespace tavrel::lock
