#include "vision/lock/lock_state.h"

#include <algorithm>

#include "vision/lock/descriptor.h"
#include "vision/lock/luma.h"

namespace tavrel::lock {
namespace {

// Reference pictures wider than this are reduced to kSeedWidth first: a
// signature needs no more detail, and a 4K picture would cost far more.
constexpr int64_t kSeedMaxWidth = 960;
constexpr int64_t kSeedWidth = 640;
// A displacement counts only when it began this soon after someone was near.
constexpr Duration kInteraction = std::chrono::seconds(60);

}  // namespace

bool ObjectCentric(const Lock& def) { return def.kind == LockKind::kObject && !def.cls.empty() && def.cls != "person"; }

LockState NewState(const Lock& def, int64_t now_ms) {
  LockState s;
  s.def = def;
  if (ObjectCentric(def)) s.obj = NewObjState(def.box);
  s.state = State::kUnknown;
  s.since_ms = now_ms;
  s.last_near_ms = now_ms;
  return s;
}

bool LockState::SetState(State s, int64_t now_ms) {
  if (state == s) return false;
  state = s;
  since_ms = now_ms;
  return true;
}

void LockState::ResetAway() {
  away_for = move_for = remove_for = Duration{0};
  away_start_ms = 0;
}

void LockState::ResetObject() {
  const Rect last = obj ? obj->box : Rect{};
  obj = NewObjState(def.box);
  if (!IsZero(last)) obj->home = last;
  obj->home_set = false;
}

bool LockState::Interacted(int64_t t_ms) const { return t_ms != 0 && Duration(t_ms - last_near_ms) <= kInteraction; }

void LockState::Seed(const img::RGB& pic, bool night, int64_t at_ms, int64_t now_ms) {
  in_place_since_ms = now_ms;
  if (obj) {
    SeedObject(pic, night, at_ms);
    return;
  }
  const Luma luma = LumaOf(pic);
  refs[night ? 1 : 0] = {Ref{Descriptor(luma, def.box.x0, def.box.y0, def.box.x1, def.box.y1), def.box, at_ms}};
}

void LockState::SeedObject(const img::RGB& pic, bool night, int64_t at_ms) {
  img::RGB reduced;
  const img::RGB* use = &pic;
  if (pic.w() > kSeedMaxWidth) {
    reduced = pic.Resize(kSeedWidth, std::max<int64_t>(1, pic.h() * kSeedWidth / pic.w()));
    use = &reduced;
  }
  Signature sig = SignatureOf(*use, LumaOf(*use), night, obj->home, GreyWorld(*use));
  sig.at_ms = at_ms;
  obj->sigs[night ? 1 : 0] = {std::move(sig)};
}

void LockState::NoteTracks(std::span<const Track> tracks, int64_t now_ms) {
  for (const Track& t : tracks) track_seen[t.id] = now_ms;
  const bool flood = track_seen.size() > kMaxTrackMemory;
  for (auto it = track_seen.begin(); it != track_seen.end();) {
    const bool gone = flood ? it->second != now_ms : Duration(now_ms - it->second) > kTrackMemory;
    if (!gone) {
      ++it;
      continue;
    }
    const uint64_t id = it->first;
    touch_for.erase(id);
    touched.erase(id);
    contact.erase(id);
    near.erase(id);
    entered.erase(id);
    entered_done.erase(id);
    loiter.erase(id);
    outside.erase(id);
    loitered.erase(id);
    self_tracks.erase(id);
    self_on.erase(id);
    vehicles.erase(id);
    paths.erase(id);
    it = track_seen.erase(it);
  }
}

size_t LockState::TrackRecords() const {
  return touch_for.size() + touched.size() + contact.size() + near.size() + entered.size() + entered_done.size() +
         loiter.size() + outside.size() + loitered.size() + self_tracks.size() + self_on.size() + vehicles.size() +
         paths.size() + track_seen.size();
}

}  // namespace tavrel::lock
