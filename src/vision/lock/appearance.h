// The state machine of an appearance lock (an object lock whose class is
// empty or "person"): the view inside the lock box is compared with stored
// references, and when it no longer matches the object is looked for
// nearby. Runs on the camera's analysis task as the last step of the lock.
#pragma once

#include <span>
#include <vector>

#include "vision/lock/frame_view.h"
#include "vision/lock/lock_state.h"
#include "vision/lock/verdict.h"

namespace tavrel::lock {

// References kept per lighting.
inline constexpr size_t kMaxRefs = 4;

// One frame of the lock: keeps its references, observes the object
// (nothing while covered, suspended or settling), runs the absence timers
// and appends lock_moved / lock_removed. True when the state changed.
bool UpdateAppearance(LockState& s, const FrameView& f, const Rect& box, bool covered, std::vector<Event>& out);

// Where the object is in this frame (present, elsewhere or missing), given
// the best similarity of the lock box to the references.
Observation Observe(const LockState& s, const FrameView& f, const Rect& box, float best);

// The best match of box shifted by up to 6 steps of 0.05 diagonals each
// way (168 shifts at most; shifts leaving the picture are skipped): its
// similarity and its distance in box diagonals, the first in rows-then-
// columns order among equals; (0, 0) when none was tried. Only a best
// match at or above floor is certain: below it the result may be (0, 0).
struct SearchResult {
  float sim = 0;
  float dist = 0;
};
SearchResult Search(const Luma& luma, const Rect& box, std::span<const Ref> refs, float floor);

// The box to store with a new reference: the class's detection when it
// overlaps box by more than 0.3 (without the camera offset), else the drawn box.
Rect ObjectBox(const LockState& s, const FrameView& f, const Rect& box);

}  // namespace tavrel::lock
