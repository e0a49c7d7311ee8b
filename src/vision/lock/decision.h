// Decision records: a flat description of every frame's view of every armed
// object lock, for lock traces and automatic tuning, and the process-wide
// table of hooks that receive them.
//
// Records are built only while a hook is registered: without one, Decide
// returns before it computes anything. Hooks run on the cameras' analysis
// tasks, several at once, under the table's read lock: a hook must be quick
// (copy the record into its own bounded queue), safe to call from several
// threads, and must not add or remove hooks (that is refused with
// kErrHookFromHook rather than waiting forever for the lock around it). An
// exception thrown by a hook is caught and logged, once per hook; the
// camera and the other hooks go on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vision/lock/frame_view.h"
#include "vision/lock/lock_state.h"

namespace tavrel::lock {

inline constexpr Sentinel kErrHookFromHook{"lock: decision hooks cannot be added or removed by a hook"};

// One armed object lock in one frame.
struct Decision {
  std::string lock_id;
  int64_t at_ms = 0;
  State state = State::kUnknown;  // after this frame's steps
  // Appearance locks: best descriptor similarity to the references of this
  // lighting; object locks: the object's identity.
  float similarity = 0;
  float same_threshold = 0;  // 0.62 for object locks
  bool detected = false;     // a detection of the class family was found
  float shift = 0;           // its displacement, in box diagonals
  float iou = 0;             // its overlap with the reference or home box
  float disp_threshold = 0;
  int people = 0;        // person tracks (or detections without tracks) near the box
  float nearest_m = -1;  // the nearest of them in metres; -1 when none was measured
  int vehicles = 0;      // non-person tracks on the box
  bool night = false;
  bool suspended = false;
  float brightness = 0;  // mean luma of the box, 0..255
  int refs = 0;          // references (appearance) or signatures (object) of this lighting
  Sensitivity sensitivity = Sensitivity::kMedium;
  bool object = false;  // the lock has an object model; the fields below are its own
  float meters = 0;
  float iou_limit = 0;
  float min_meters = 0;
  std::string_view obs;  // "present", "elsewhere", "missing", "unsure"; empty without a model
};

// A hook reads the record in place and copies what it keeps.
using DecisionHook = std::function<void(const Decision&)>;

// Registers fn; every record built from the next frame on reaches it. The
// returned function deletes exactly this hook (a second call does nothing).
// Both throw Error(kErrHookFromHook) when called by a hook.
std::function<void()> AddDecisionHook(DecisionHook fn);

// Builds the record of one lock after its steps (box: the lock box in the
// current view) and hands it to each hook. Nothing without hooks,
// for zone locks and for disarmed locks.
void Decide(const LockState& s, const FrameView& f, const Rect& box);

}  // namespace tavrel::lock
