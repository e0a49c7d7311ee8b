#include "vision/lock/monitor.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "vision/lock/appearance.h"
#include "vision/lock/decision.h"
#include "vision/lock/lock_steps.h"
#include "vision/lock/luma.h"
#include "vision/lock/measure.h"
#include "vision/lock/object_lock.h"

namespace tavrel::lock {
namespace {

// The shift search looks this many edge cells each way.
constexpr int kShiftRadius = 16;

bool HasReference(const LockState& s, bool night) {
  return s.obj ? !s.obj->sigs[night ? 1 : 0].empty() : !s.refs[night ? 1 : 0].empty();
}

}  // namespace

void Monitor::SetLocks(std::span<const Lock> locks, int64_t now_ms, const References& refs) {
  std::map<std::string, LockState, std::less<>> next;
  std::vector<std::string> order;
  for (const Lock& d : locks) {
    // A repeated id: the later definition applies to the state made so far.
    auto prev = next.find(d.id);
    const bool repeated = prev != next.end();
    if (!repeated) prev = locks_.find(d.id);
    const bool have = repeated || prev != locks_.end();
    const bool keep =
        have && prev->second.def.box == d.box && prev->second.def.cls == d.cls && prev->second.def.kind == d.kind;
    LockState s = keep ? std::move(prev->second) : NewState(d, now_ms);
    s.def = d;
    const auto own = refs.own.find(d.id);
    if (d.kind == LockKind::kObject && own != refs.own.end()) {
      if (!own->second.pic.empty() && own->second.at_ms != s.own_at_ms) {
        if (s.own_at_ms != 0) s = NewState(d, now_ms);
        s.own_at_ms = own->second.at_ms;
        s.Seed(own->second.pic, IsNight(own->second.pic), own->second.at_ms, now_ms);
      }
    } else if (d.kind == LockKind::kObject) {
      if (!refs.day.empty() && !HasReference(s, false)) s.Seed(refs.day, false, refs.day_at_ms, now_ms);
      if (!refs.night.empty() && !HasReference(s, true)) s.Seed(refs.night, true, refs.night_at_ms, now_ms);
    }
    if (!d.armed) {
      s.SetState(State::kDisarmed, now_ms);
    } else if (s.state == State::kDisarmed) {
      s.SetState(State::kUnknown, now_ms);
    }
    if (!repeated) order.push_back(d.id);
    next.insert_or_assign(d.id, std::move(s));
  }
  locks_ = std::move(next);
  order_ = std::move(order);
}

void Monitor::Rereference(std::string_view id, int64_t now_ms) {
  const auto it = locks_.find(id);
  if (it == locks_.end()) return;
  LockState& s = it->second;
  s.refs = {};
  if (s.obj) s.ResetObject();
  s.ResetAway();
  s.self_track = 0;
  s.self_tracks.clear();
  s.self_on.clear();
  s.leave_id = 0;
  if (s.def.armed) s.SetState(State::kUnknown, now_ms);
}

UpdateResult Monitor::Update(int64_t now_ms, const img::RGB& pic, std::span<const Object> objects,
                             std::span<const Track> tracks, bool scene_change, bool look_only) {
  UpdateResult out;
  if (locks_.empty() || pic.empty()) return out;
  const Duration dt = last_ms_ == 0 || now_ms < last_ms_ ? Duration{0} : Duration(now_ms - last_ms_);
  last_ms_ = now_ms;
  const Duration step = std::min(dt, kMaxStep);

  const bool night = IsNight(pic);
  if (have_lighting_ && night != night_) {
    // Switching to infrared changes every picture: nothing compares until
    // the view has settled, and the reference view is taken again.
    suspend_until_ms_ = now_ms + kSettleAfterChange.count();
    global_ref_.reset();
  }
  night_ = night;
  have_lighting_ = true;
  if (scene_change) suspend_until_ms_ = now_ms + kSettleAfterChange.count();
  bool suspended = now_ms < suspend_until_ms_;

  LumaInto(pic, luma_);
  const Luma& luma = luma_;
  gw_ = GreyWorld(pic);
  EdgesInto(luma, edges_);
  if (CameraShift(edges_, step, now_ms, suspended, out)) suspended = true;
  suspended_ = suspended;

  const FrameView f{.now_ms = now_ms,
                    .dt = step,
                    .pic = &pic,
                    .luma = &luma,
                    .gw = gw_,
                    .night = night,
                    .look_only = look_only,
                    .suspended = suspended,
                    .dx = dx_,
                    .dy = dy_,
                    .objects = objects,
                    .tracks = tracks,
                    .signatures = &signatures_};
  signatures_.Clear();
  for (const std::string& id : order_) {
    LockState& s = locks_.find(id)->second;
    if (!s.def.armed) continue;
    UpdateLock(s, f, out);
    Decide(s, f, Region(s));
  }
  return out;
}

bool Monitor::CameraShift(const Edges& edges, Duration dt, int64_t now_ms, bool suspended, UpdateResult& out) {
  dx_ = dy_ = 0;
  if (!global_ref_) {
    if (!suspended) global_ref_ = edges;
    return false;
  }
  const Offset off = Shift(*global_ref_, edges, kShiftRadius);
  if (std::abs(off.sx) <= kMaxViewShift && std::abs(off.sy) <= kMaxViewShift) {
    shift_for_ = Duration{0};
    shift_reported_ = false;
    dx_ = float(off.sx) / kEdgesW;
    dy_ = float(off.sy) / kEdgesH;
    return false;
  }
  shift_for_ += dt;
  if (shift_for_ >= kCameraMoveAfter && !shift_reported_) {
    shift_reported_ = true;
    out.events.insert(
        out.events.begin(),
        Event{.kind = EventKind::kCameraMoved, .lock_id = {}, .track_id = 0, .person_id = {}, .at_ms = now_ms});
    for (const std::string& id : order_) {
      LockState& s = locks_.find(id)->second;
      s.refs = {};
      if (s.obj) s.ResetObject();
      if (s.def.armed && s.SetState(State::kUnknown, now_ms)) out.changed = true;
    }
    // The next settled frame is the new view.
    global_ref_.reset();
  }
  return true;
}

Rect Monitor::Region(const LockState& s) const { return ClipUnit(Shifted(s.def.box, dx_, dy_)); }

void Monitor::UpdateLock(LockState& s, const FrameView& f, UpdateResult& out) {
  s.NoteTracks(f.tracks, f.now_ms);
  const Rect box = Region(s);
  const Rect wide = box.Expand(0.15f);
  lock::People(s, f, box, wide, out.events);
  // Zone locks stay "unknown": only their people events matter.
  if (s.def.kind == LockKind::kZone) return;
  Interaction(s, f, box);
  if (std::optional<Event> left = SelfLeaving(s, f)) {
    out.events.push_back(std::move(*left));
    out.changed = true;
    return;
  }
  const bool covered = Covered(s, f, box, out.events);
  const bool changed =
      s.obj ? UpdateObject(s, f, covered, out.events) : UpdateAppearance(s, f, box, covered, out.events);
  out.changed = out.changed || changed;
}

bool Monitor::NeedsLook() const {
  return std::any_of(locks_.begin(), locks_.end(), [](const auto& kv) {
    const LockState& s = kv.second;
    return s.def.armed && s.def.kind == LockKind::kObject &&
           (s.state == State::kOccluded || s.state == State::kUnknown || s.away_for > Duration{0} ||
            s.gone_for > Duration{0} || s.leave_id != 0);
  });
}

std::vector<PersonNear> Monitor::People() const {
  std::vector<PersonNear> out;
  for (const std::string& id : order_) {
    const LockState& s = locks_.find(id)->second;
    if (!s.def.armed || s.def.kind != LockKind::kObject) continue;
    std::vector<PersonNear> near = Nearby(s, last_ms_);
    std::stable_sort(near.begin(), near.end(),
                     [](const PersonNear& a, const PersonNear& b) { return a.track_id < b.track_id; });
    std::move(near.begin(), near.end(), std::back_inserter(out));
  }
  return out;
}

bool Monitor::Guarding() const {
  return std::any_of(locks_.begin(), locks_.end(), [&](const auto& kv) {
    const LockState& s = kv.second;
    return s.def.armed && s.def.kind == LockKind::kObject && !Nearby(s, last_ms_).empty();
  });
}

std::vector<Status> Monitor::Statuses() const {
  std::vector<Status> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) {
    const LockState& s = locks_.find(id)->second;
    out.push_back({id, s.state, s.since_ms});
  }
  return out;
}

const LockState* Monitor::state(std::string_view id) const {
  const auto it = locks_.find(id);
  return it == locks_.end() ? nullptr : &it->second;
}

}  // namespace tavrel::lock
