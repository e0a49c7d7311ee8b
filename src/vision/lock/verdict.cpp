#include "vision/lock/verdict.h"

#include "vision/lock/descriptor.h"

namespace tavrel::lock {
namespace {

// Descriptors this alike on consecutive frames: the view held still.
constexpr float kStill = 0.9f;
constexpr Duration kBack = std::chrono::seconds(3);
constexpr Duration kMovedAway = std::chrono::seconds(5);
constexpr Duration kMovedElsewhere = std::chrono::milliseconds(2500);
constexpr Duration kRemovedAfter = std::chrono::seconds(10);

Event Verdict(const LockState& s, EventKind kind, int64_t now_ms, float shift = 0, float meters = 0) {
  return Event{.kind = kind,
               .lock_id = s.def.id,
               .track_id = 0,
               .person_id = {},
               .at_ms = now_ms,
               .shift = shift,
               .meters = meters};
}

}  // namespace

std::string_view ObservationName(int obs) {
  switch (obs) {
    case kPresent: return "present";
    case kElsewhere: return "elsewhere";
    case kMissing: return "missing";
    default: return "unsure";
  }
}

void NoteStillness(LockState& s, std::vector<float>& prev, std::span<const float> desc) {
  const bool still = !prev.empty() && Similarity(desc, prev) > kStill;
  s.still_frames = still ? s.still_frames + 1 : 0;
  prev.assign(desc.begin(), desc.end());
}

bool Gone(State s) { return s == State::kMoved || s == State::kRemoved; }

bool Unsettled(LockState& s, int64_t now_ms) {
  if (s.state == State::kUnknown || Gone(s.state)) return false;
  return s.SetState(State::kUnknown, now_ms);
}

bool AwaitReturn(LockState& s, const FrameView& f, int kind, std::vector<Event>& out) {
  if (kind == kUnsure) return false;
  if (kind == kPresent) {
    s.back_for += f.dt;
    s.gone_for = Duration{0};
    s.gone_start_ms = 0;
    if (s.back_for < kBack) return false;
    // Back in place: tracks that were taken for the object start over.
    s.self_track = 0;
    s.self_tracks.clear();
    s.self_on.clear();
    s.leave_id = 0;
    s.ResetAway();
    s.in_place_since_ms = f.now_ms;
    return s.SetState(State::kInPlace, f.now_ms);
  }
  s.back_for = Duration{0};
  if (kind == kElsewhere) {
    s.gone_for = Duration{0};
    s.gone_start_ms = 0;
    return false;
  }
  if (s.gone_for == Duration{0}) s.gone_start_ms = f.now_ms;
  s.gone_for += f.dt;
  if (s.state == State::kMoved && s.def.removed && s.gone_for >= kRemovedAfter && s.still_frames >= kStillFrames &&
      s.Interacted(s.gone_start_ms)) {
    s.gone_for = Duration{0};
    out.push_back(Verdict(s, EventKind::kRemoved, f.now_ms));
    return s.SetState(State::kRemoved, f.now_ms);
  }
  return false;
}

bool Judge(LockState& s, const FrameView& f, const Observation& obs, bool rested, std::vector<Event>& out) {
  if (obs.kind == kPresent) {
    s.ResetAway();
    s.back_for += f.dt;
  } else if (obs.kind != kUnsure) {
    if (s.away_for == Duration{0}) s.away_start_ms = f.now_ms;
    if (s.Interacted(s.away_start_ms)) {
      s.away_for += f.dt;
      s.back_for = Duration{0};
      if (obs.kind == kMissing) {
        s.remove_for += f.dt;
      } else {
        s.move_for += f.dt;
        s.move_shift = obs.shift;
        s.move_meters = obs.meters;
        s.move_off = obs.off;
      }
    } else {
      // It changed with nobody near: light, shadows, the camera; not a person.
      s.ResetAway();
    }
  }
  if (s.def.moved && obs.kind == kElsewhere && s.away_for >= kMovedAway && s.move_for >= kMovedElsewhere && rested) {
    s.away_for = s.move_for = s.remove_for = Duration{0};
    out.push_back(Verdict(s, EventKind::kMoved, f.now_ms, s.move_shift, s.move_meters));
    return s.SetState(State::kMoved, f.now_ms);
  }
  // Removed only when seen elsewhere for at most a quarter of the absence:
  // otherwise it more likely went out of reach while being moved.
  if (s.def.removed && obs.kind == kMissing && s.away_for >= kRemovedAfter && s.move_for <= s.away_for / 4 &&
      s.still_frames >= kStillFrames) {
    s.ResetAway();
    out.push_back(Verdict(s, EventKind::kRemoved, f.now_ms));
    return s.SetState(State::kRemoved, f.now_ms);
  }
  // An absence still being timed keeps the lock "in_place" meanwhile.
  if (s.state == State::kInPlace) return false;
  s.in_place_since_ms = f.now_ms;
  return s.SetState(State::kInPlace, f.now_ms);
}

}  // namespace tavrel::lock
