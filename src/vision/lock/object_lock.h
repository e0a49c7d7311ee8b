// The state machine of an object lock with a detector class: per frame it
// observes whether the watched object is at home, elsewhere or missing,
// moves the lock between its states, raises lock_moved and lock_removed,
// and keeps learning the object (home, signatures, the scene's jitter).
// Runs on the camera's analysis task as the last step of the lock.
#pragma once

#include <vector>

#include "vision/lock/frame_view.h"
#include "vision/lock/lock_state.h"
#include "vision/lock/verdict.h"

namespace tavrel::lock {

// One frame of a lock with an object model (s.obj set). Appends its events;
// true when the state changed.
bool UpdateObject(LockState& s, const FrameView& f, bool covered, std::vector<Event>& out);

// Where the object is, judged at the shifted home hs from this frame's
// signature there; fills the model's identity, iou, frac, meters, detected
// and box.
int ObserveObject(LockState& s, const FrameView& f, const Rect& hs, const Signature& home_sig);

// Learning after an unheld "present" frame: home refinement, jitter samples,
// a new signature at most every 120 s.
void LearnObject(LockState& s, const FrameView& f);

}  // namespace tavrel::lock
