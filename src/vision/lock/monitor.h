// The lock monitor of one camera: holds every lock of the camera, takes the
// reference pictures it is given and, once per analysed frame, decides for
// each armed lock what people and vehicles do with it (including who walks
// up to it), whether its object left with its own track, whether the object
// is in place, moved, removed or hidden, and whether the camera itself was
// moved; with decision hooks registered it describes each armed object lock
// to them (decision.h).
//
// Threading: none of its own and no lock inside. The camera's analysis task
// owns the monitor and makes every call; other tasks reach it only through
// that task's lock command queue. Events and statuses handed out are
// copies. Time is always an argument (Unix ms, 0 meaning never): the
// monitor reads no clock, and time going back gives a frame step of 0.
// Nothing here throws: boxes outside the picture, NaN or empty boxes and
// tiny pictures give no verdict rather than an error.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vision/img/rgb.h"
#include "vision/lock/approach.h"
#include "vision/lock/frame_signatures.h"
#include "vision/lock/frame_view.h"
#include "vision/lock/lock.h"
#include "vision/lock/lock_state.h"
#include "vision/lock/shift.h"

namespace tavrel::lock {

// Every timer adds the frame step capped at this: a gap in the frames is
// not time the locks watched.
inline constexpr Duration kMaxStep = std::chrono::seconds(2);
// Verdicts are withheld this long after a lighting or scene change.
inline constexpr Duration kSettleAfterChange = std::chrono::seconds(10);
// A camera shift beyond this many edge cells lasting kCameraMoveAfter is a
// moved camera.
inline constexpr int kMaxViewShift = 5;
inline constexpr Duration kCameraMoveAfter = std::chrono::seconds(10);

struct UpdateResult {
  std::vector<Event> events;  // camera_moved first, then each lock's in lock order
  bool changed = false;       // any lock changed state
};

class Monitor {
 public:
  Monitor() = default;

  // Replaces the lock set. A lock keeps its state only when its box (all
  // four values), class and kind are unchanged; other fields change without
  // losing it. A lock's own reference restarts it only when its time
  // differs from the one taken; an own-reference entry (even without a
  // picture) keeps the camera's day and night pictures from that lock.
  // Disarming gives "disarmed", re-arming "unknown"; since moves only when
  // the state changes.
  void SetLocks(std::span<const Lock> locks, int64_t now_ms, const References& refs);

  // Forgets one lock's references so that new ones are taken; an unknown id
  // is ignored.
  void Rereference(std::string_view id, int64_t now_ms);

  // One analysed frame. scene_change: most of the picture changed at once;
  // look_only: no detection ran (objects and tracks empty). With no locks or
  // an empty picture nothing happens.
  UpdateResult Update(int64_t now_ms, const img::RGB& pic, std::span<const Object> objects,
                      std::span<const Track> tracks, bool scene_change, bool look_only);

  // Any armed object lock is occluded or unknown, measures an absence, or
  // follows its leaving object: frames without detection are worth a look.
  bool NeedsLook() const;

  // {id, state, since} of every lock in lock order.
  std::vector<Status> Statuses() const;

  // The people near each armed object lock at the last frame's time: in
  // lock order, by track id within a lock.
  std::vector<PersonNear> People() const;
  // Any armed object lock has someone near it (keeps the camera guarding).
  bool Guarding() const;

  // Whether the last Update withheld verdicts (lighting or scene change,
  // a shifted view).
  bool suspended() const { return suspended_; }
  // The camera offset applied to every lock box, picture fractions.
  float dx() const { return dx_; }
  float dy() const { return dy_; }
  // One lock's state, for decision records and tests; null for an unknown id.
  const LockState* state(std::string_view id) const;

 private:
  // The lock box as it lies in the current view.
  Rect Region(const LockState& s) const;
  // Measures the camera's shift; true when this frame's view is off by more
  // than kMaxViewShift cells. Puts camera_moved in out once per move.
  bool CameraShift(const Edges& edges, Duration dt, int64_t now_ms, bool suspended, UpdateResult& out);
  void UpdateLock(LockState& s, const FrameView& f, UpdateResult& out);

  std::map<std::string, LockState, std::less<>> locks_;
  std::vector<std::string> order_;
  int64_t last_ms_ = 0;
  bool night_ = false;
  bool have_lighting_ = false;
  int64_t suspend_until_ms_ = 0;
  std::optional<Edges> global_ref_;
  Duration shift_for_{0};
  bool shift_reported_ = false;
  float dx_ = 0, dy_ = 0;
  Gains gw_{1, 1, 1};
  bool suspended_ = false;
  // The current frame's measures, kept from frame to frame with their storage.
  Luma luma_;
  Edges edges_;
  FrameSignatures signatures_;
};

}  // namespace tavrel::lock
