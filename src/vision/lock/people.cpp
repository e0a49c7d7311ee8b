// Person by person: nearness with hysteresis, contact, touch, zone entry
// and loitering.
#include <algorithm>

#include "vision/lock/approach.h"
#include "vision/lock/lock_steps.h"
#include "vision/lock/proximity.h"

namespace tavrel::lock {
namespace {

// Contact starts this close and holds until this far.
constexpr double kContactStart = 0.15;
constexpr double kContactHold = 0.4;
constexpr Duration kTouch = std::chrono::seconds(1);
// Consecutive frames in a zone before it counts as entered.
constexpr int kEnterFrames = 3;
// Steps away shorter than this do not restart the loitering count.
constexpr Duration kLoiterBreak = std::chrono::seconds(5);
// A person path outlives its track this long (it may be found again).
constexpr Duration kPathKeep = std::chrono::seconds(1);

Event PersonEvent(EventKind kind, const LockState& s, const Track& t, int64_t now_ms) {
  return Event{.kind = kind, .lock_id = s.def.id, .track_id = t.id, .person_id = t.person_id, .at_ms = now_ms};
}

void Loitering(LockState& s, const Track& t, bool near, const FrameView& f, std::vector<Event>& out) {
  if (s.def.loiter <= Duration{0}) return;
  Duration& in = s.loiter[t.id];
  Duration& away = s.outside[t.id];
  if (near) {
    in += f.dt;
    away = Duration{0};
  } else {
    away += f.dt;
    if (away > kLoiterBreak) in = Duration{0};
  }
  bool& fired = s.loitered[t.id];
  if (!fired && in >= s.def.loiter) {
    fired = true;
    out.push_back(PersonEvent(EventKind::kLoitering, s, t, f.now_ms));
  }
}

void ZonePerson(LockState& s, const Track& t, const FrameView& f, std::vector<Event>& out) {
  // The zone is drawn on the scene: a view moved by (dx, dy) moves it too.
  const img::Point foot = Foot(t.box);
  const bool in = InZone(s.def, foot.x - f.dx, foot.y - f.dy);
  int& frames = s.entered[t.id];
  frames = in ? frames + 1 : 0;
  bool& done = s.entered_done[t.id];
  if (s.def.entered && !done && frames >= kEnterFrames) {
    done = true;
    out.push_back(PersonEvent(EventKind::kZoneEntered, s, t, f.now_ms));
  }
  Loitering(s, t, in, f, out);
}

void ObjectPerson(LockState& s, const Track& t, const FrameView& f, const Rect& box, const Rect& wide,
                  std::vector<Event>& out) {
  const double d = Proximity(f.w(), f.h(), t.box, box);
  if (std::optional<Event> e = Approach(s, t, box, d, f.now_ms, f.w(), f.h())) out.push_back(std::move(*e));
  bool near = false, contact = false;
  if (s.def.near_meters != 0) {
    double thr = std::max(0.0, double(s.def.near_meters));
    bool& was_near = s.near[t.id];
    if (was_near) thr += std::max(0.25, 0.25 * thr);
    near = was_near = d <= thr;
    bool& was_contact = s.contact[t.id];
    contact = was_contact = d <= (was_contact ? kContactHold : kContactStart);
  } else {
    const img::Point foot = Foot(t.box);
    near = t.box.Intersect(wide).Area() > 0 || ContainsPoint(wide, foot.x, foot.y);
    contact = near;
  }
  Duration& touch = s.touch_for[t.id];
  touch = contact ? touch + f.dt : Duration{0};
  bool& touched = s.touched[t.id];
  if (s.def.touched && !touched && touch >= kTouch) {
    touched = true;
    out.push_back(PersonEvent(EventKind::kTouched, s, t, f.now_ms));
  }
  Loitering(s, t, near, f, out);
}

}  // namespace

void People(LockState& s, const FrameView& f, const Rect& box, const Rect& wide, std::vector<Event>& out) {
  const bool zone = s.def.kind == LockKind::kZone;
  const uint64_t self = zone ? 0 : SelfPerson(s, f.tracks);
  std::vector<uint64_t> seen;
  for (const Track& t : f.tracks) {
    if (!t.person || (t.known && !s.def.include_family) || (self != 0 && t.id == self)) continue;
    seen.push_back(t.id);
    if (zone) {
      ZonePerson(s, t, f, out);
    } else {
      ObjectPerson(s, t, f, box, wide, out);
    }
  }
  std::sort(seen.begin(), seen.end());
  auto unseen = [&](uint64_t id) { return !std::binary_search(seen.begin(), seen.end(), id); };
  for (auto it = s.touch_for.begin(); it != s.touch_for.end();) {
    const uint64_t id = it->first;
    if (!unseen(id)) {
      ++it;
      continue;
    }
    s.near.erase(id);
    s.contact.erase(id);
    s.entered.erase(id);
    it = s.touch_for.erase(it);
  }
  std::erase_if(s.paths, [&](const auto& p) {
    return unseen(p.first) && Duration(f.now_ms - p.second.last_seen_ms) > kPathKeep;
  });
}

}  // namespace tavrel::lock
