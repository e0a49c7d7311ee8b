// The per-frame steps of one lock that concern people and vehicles, in the
// order the monitor runs them for an object lock: People, Interaction,
// SelfLeaving, Covered. Zone locks run People only. All run on the camera's
// analysis task; box is the lock box in the current view, wide is box
// widened by 0.15 on each side.
#pragma once

#include <optional>
#include <vector>

#include "vision/lock/frame_view.h"
#include "vision/lock/lock_state.h"

namespace tavrel::lock {

// Nearness, contact, touch, zone entry and loitering of each person track
// the lock watches; appends zone_entered, lock_touched and lock_loitering.
void People(LockState& s, const FrameView& f, const Rect& box, const Rect& wide, std::vector<Event>& out);

// Notes when someone (a person, or a moving vehicle) was last near the object.
void Interaction(LockState& s, const FrameView& f, const Rect& box);

// The object's own track carried or driven away: the lock_moved or
// lock_removed it concludes with, which ends the lock's steps for the frame.
std::optional<Event> SelfLeaving(LockState& s, const FrameView& f);

// Whether people or moving vehicles hide the object this frame; appends
// lock_occluded once per occlusion.
bool Covered(LockState& s, const FrameView& f, const Rect& box, std::vector<Event>& out);

// The track is the object itself (or, for a person lock, the watched person
// self_person).
bool IsSelf(const LockState& s, const Track& t, uint64_t self_person);
// The person track that is the lock's own subject (person locks only); 0 when none.
uint64_t SelfPerson(const LockState& s, std::span<const Track> tracks);
// Records the non-person track's box; true when it moved within the last 5 s.
bool VehicleMoving(LockState& s, uint64_t id, const Rect& box, int64_t now_ms);

}  // namespace tavrel::lock
