// Applying a lock body over a definition and validating the result: the
// first rule broken ends it with its lock error. Pure, safe from any
// thread.
#pragma once

#include <exception>
#include <string>

#include "base/json.h"
#include "locks/definition.h"

namespace tavrel::locks {

// The messages of Apply's refusals, each answered 422 (unknown_detection
// for the first, invalid_request for the rest).
inline constexpr char kMsgDetectionOnChange[] = "no detection of that id: detections are not available yet";
inline constexpr char kMsgTriggers[] = "triggers are moved, removed, entered, touched, loitering, occluded: ";
inline constexpr char kMsgName[] = "name is 1 to 64 characters";
inline constexpr char kMsgKind[] = "kind is object or zone";
inline constexpr char kMsgZoneTriggers[] = "a zone has only entered and loitering";
inline constexpr char kMsgLoitering[] = "loitering seconds are 5 to 3600";
inline constexpr char kMsgOccluded[] = "occluded seconds are 3 to 3600";
inline constexpr char kMsgDistance[] = "distance_m is 0 (touching) to 3";
inline constexpr char kMsgSensitivity[] = "sensitivity is low, medium or high";
inline constexpr char kMsgSchedule[] =
    "schedule is {mode: always}, {mode: window, from, to, days?} or {mode: schedule, windows, rrule?, start?, end?, "
    "exdates?, override?}";
inline constexpr char kMsgScheduleMode[] = "schedule mode is always, window or schedule";
inline constexpr char kMsgWindow[] = "a window has from and to as HH:MM";
inline constexpr char kMsgDays[] = "days are 1 to 7";
inline constexpr char kMsgCooldown[] = "cooldown 0 to 86400 seconds, at most 8 actions";
inline constexpr char kMsgAction[] = "an action is not valid";
inline constexpr char kMsgClass[] = "class is a detector class";
// checkLockShape's own messages (422 invalid_shape).
inline constexpr char kMsgShape[] = "shape is a box, a polygon or (zone locks) {include, exclude?, aspect?}";
inline constexpr char kMsgBox[] = "a box is within 0..1 and at least 1 % of the picture";
inline constexpr char kMsgObjectShape[] = "an object lock is a box or a polygon";

// Applies the input over def (Defaults() for a new lock, the stored
// definition for a change) and validates the result, in this order:
// from_detection (refused: a create resolves it before), the copied
// members, triggers merged member by member, name, kind, the shape (only
// when sent, or when def had none), occluded seconds 0 taken as 10, zone
// triggers, loitering, occluded, distance, sensitivity, schedule, cooldown
// and action count, each action, class. exclude_group_ids, armed and
// capture_id are not touched (the group audience and the caller's own).
// Throws LockError; def is then part-changed and to be dropped.
void Apply(LockDef& def, const LockInput& input);

// Checks def.shape against its kind (all refusals 422 invalid_shape),
// resolving a zone lock's zone against the shape stored before (null for
// none); a zone with include shapes is rewritten into the normalised zone
// JSON ({include, exclude?, aspect?}), a box or polygon stays as sent.
void CheckLockShape(LockDef& def, const json::Json& before);

// The detail after kMsgTriggers for a decoding failure: "wrong type for "
// and the member's dotted path for a json::TypeError, "unknown field" and
// the quoted name for an unknown member, "not valid JSON" otherwise.
std::string JsonFieldError(const std::exception& error);

}  // namespace tavrel::locks
