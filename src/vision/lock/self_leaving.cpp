// The locked object's own track leaving home: the detector sees the object
// too, and when that track is carried or driven away the lock concludes
// without waiting for the appearance timers.
#include <cmath>

#include "vision/lock/frame_signatures.h"
#include "vision/lock/lock_steps.h"
#include "vision/lock/measure.h"

namespace tavrel::lock {
namespace {

// A track this much on home, for this long, is the object's own.
constexpr float kOnHomeIoU = 0.35f;
constexpr Duration kOwnAfter = std::chrono::milliseconds(800);
// An own track this little on home has left it.
constexpr float kLeftIoU = 0.1f;
// The object still recognised at home: the track was something else.
constexpr float kStillHomeIdentity = 0.62f;
constexpr float kStillHomeIoU = 0.5f;
// Carried this far it is gone; without metres, this many home diagonals.
constexpr double kFarMeters = 2.5;
constexpr double kFarDiagonals = 1.5;
// Resting within this many home diagonals for kPutDown: it was put down.
constexpr double kStillDiagonals = 0.1;
constexpr Duration kPutDown = std::chrono::seconds(2);
// The followed track missing this long: it was taken away.
constexpr Duration kLostAfter = std::chrono::seconds(1);

double Dist(img::Point a, img::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

Event Conclude(LockState& s, const FrameView& f, const Rect& home, bool gone, uint64_t id, const Rect& b) {
  const bool removed = gone && s.def.removed;
  s.SetState(removed ? State::kRemoved : State::kMoved, f.now_ms);
  s.ResetAway();
  s.leave_id = 0;
  const img::Point c = b.Center(), hc = home.Center();
  const double ox = c.x - hc.x, oy = c.y - hc.y;
  s.move_shift = float(std::hypot(ox, oy) / Diag(home));
  s.move_meters = float(Meters(s.def.cls, f.w(), f.h(), home, ox, oy));
  s.move_off = {float(ox), float(oy)};
  return Event{.kind = removed ? EventKind::kRemoved : EventKind::kMoved,
               .lock_id = s.def.id,
               .track_id = id,
               .person_id = {},
               .at_ms = f.now_ms,
               .shift = s.move_shift,
               .meters = s.move_meters};
}

// Whether the lock raises anything for this conclusion: a move only when
// it reports moves.
bool MayConclude(const LockState& s, bool gone) { return (gone && s.def.removed) || s.def.moved; }

bool StillAtHome(const LockState& s, const FrameView& f, const Rect& home) {
  for (const Object& o : f.objects) {
    if (SameFamily(o.label, s.def.cls) && o.box.IoU(home) >= kStillHomeIoU) return true;
  }
  return s.obj->IdentityOf(f.night, SignatureAt(f, home)) >= kStillHomeIdentity;
}

void LearnOwnTracks(LockState& s, const FrameView& f, const Rect& home) {
  for (const Track& t : f.tracks) {
    if (t.person || !SameFamily(t.label, s.def.cls)) continue;
    if (t.box.IoU(home) >= kOnHomeIoU) {
      if (s.self_on.size() > kMaxSelfOn) s.self_on.clear();
      Duration& on = s.self_on[t.id];
      on += f.dt;
      if (on >= kOwnAfter) {
        s.self_tracks.insert(t.id);
        s.self_track = t.id;
      }
    } else if (!s.self_tracks.contains(t.id)) {
      s.self_on.erase(t.id);
    }
  }
}

// The first own track that has left home while the object is not seen there.
void StartFollowing(LockState& s, const FrameView& f, const Rect& home) {
  for (const Track& t : f.tracks) {
    if (!s.self_tracks.contains(t.id) || !(t.box.IoU(home) < kLeftIoU)) continue;
    if (StillAtHome(s, f, home)) {
      s.self_tracks.erase(t.id);
      continue;
    }
    s.leave_id = t.id;
    s.leave_box = t.box;
    s.leave_still = s.leave_lost = Duration{0};
    return;
  }
}

}  // namespace

std::optional<Event> SelfLeaving(LockState& s, const FrameView& f) {
  if (s.def.cls.empty() || s.def.cls == "person" || (!s.def.moved && !s.def.removed) || s.state == State::kMoved ||
      s.state == State::kRemoved) {
    s.leave_id = 0;
    return std::nullopt;
  }
  if (!s.obj || !s.obj->Learned() || !s.obj->home_set) return std::nullopt;
  const Rect home = Shifted(s.obj->home, f.dx, f.dy);
  LearnOwnTracks(s, f, home);
  if (s.leave_id == 0) StartFollowing(s, f, home);
  if (s.leave_id == 0) return std::nullopt;

  std::optional<std::pair<bool, Rect>> end;  // (gone, where)
  uint64_t id = s.leave_id;
  const Track* t = nullptr;
  for (const Track& c : f.tracks) {
    if (c.id == s.leave_id) t = &c;
  }
  if (t != nullptr) {
    s.leave_lost = Duration{0};
    if (t->box.IoU(home) >= kOnHomeIoU) {
      s.leave_id = 0;  // it came back
      return std::nullopt;
    }
    const img::Point c = t->box.Center(), hc = home.Center();
    const double frac = Dist(c, hc) / Diag(home);
    const double m = Meters(s.def.cls, f.w(), f.h(), home, c.x - hc.x, c.y - hc.y);
    if ((m > 0 && m >= kFarMeters) || (m == 0 && frac >= kFarDiagonals)) {
      end.emplace(true, t->box);
    } else {
      if (Dist(c, s.leave_box.Center()) <= kStillDiagonals * Diag(home)) {
        s.leave_still += f.dt;
      } else {
        s.leave_still = Duration{0};
        s.leave_box = t->box;
      }
      if (s.leave_still >= kPutDown) end.emplace(false, t->box);
    }
  } else {
    // Frames without detection cannot tell a lost track.
    if (!f.look_only) s.leave_lost += f.dt;
    if (s.leave_lost >= kLostAfter) end.emplace(true, s.leave_box);
  }
  if (!end) return std::nullopt;
  if (!MayConclude(s, end->first)) {
    s.leave_id = 0;
    return std::nullopt;
  }
  return Conclude(s, f, home, end->first, id, end->second);
}

}  // namespace tavrel::lock
