// What the appearance and the object state machines share once they have
// observed the object: stillness of the view, the absence timers, the
// moved / removed / in-place verdicts and the wait for the object to come
// back. Runs on the camera's analysis task.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "vision/lock/frame_view.h"
#include "vision/lock/lock_state.h"

namespace tavrel::lock {

// Observation codes kept in LockState::last_obs.
inline constexpr int kPresent = 0, kElsewhere = 1, kMissing = 2, kUnsure = 3;
// "present", "elsewhere", "missing", "unsure".
std::string_view ObservationName(int obs);

// Where the object is in one frame.
struct Observation {
  int kind = kPresent;
  float shift = 0;                 // in home (reference) box diagonals
  float meters = 0;                // 0 when unknown
  std::array<float, 2> off{0, 0};  // normalised offset of the box centre
};

// The view needs this many consecutive still frames before a removal or
// a reference is trusted.
inline constexpr int kStillFrames = 2;

// Counts still frames: desc alike (> 0.9) to prev, which then becomes desc.
void NoteStillness(LockState& s, std::vector<float>& prev, std::span<const float> desc);

// "moved" or "removed".
bool Gone(State s);

// Without a model for this lighting: a verdict-holding state that is not
// gone becomes "unknown". True when it changed.
bool Unsettled(LockState& s, int64_t now_ms);

// In "moved" or "removed": 3 s present brings the lock back to "in_place"
// (no event); a moved object missing 10 s (Removed set, still view, someone
// near when it began) raises lock_removed. True when the state changed.
bool AwaitReturn(LockState& s, const FrameView& f, int kind, std::vector<Event>& out);

// In "unknown", "in_place" or "occluded": the absence timers (only for an
// absence that began within a minute of someone near), then lock_moved
// after 5 s away of which 2.5 s elsewhere (and rested, for object locks),
// lock_removed after 10 s away with at most a quarter elsewhere and a still
// view, else "in_place". True when the state changed.
bool Judge(LockState& s, const FrameView& f, const Observation& obs, bool rested, std::vector<Event>& out);

}  // namespace tavrel::lock
