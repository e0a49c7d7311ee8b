// The runtime state of one lock: its definition, references, state and
// timers, and what it remembers of the tracks it has seen. Owned by the
// Monitor and used only on the camera's analysis task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "vision/img/rgb.h"
#include "vision/lock/lock.h"
#include "vision/lock/object_state.h"
#include "vision/lock/person_path.h"

namespace tavrel::lock {

// Vehicles and candidate own tracks remembered per lock before the table
// starts over.
inline constexpr size_t kMaxVehicles = 64;
inline constexpr size_t kMaxSelfOn = 64;
// What a lock remembers of a track (once-only flags, timers, own-track
// marks) is dropped once the track has not been seen for this long: a
// tracker removes lost tracks well before, and ids are not reused.
inline constexpr Duration kTrackMemory = std::chrono::seconds(60);
// More tracks than this within kTrackMemory (a flood of ids): the records
// of tracks not in the current frame are dropped at once.
inline constexpr size_t kMaxTrackMemory = 4096;

// One appearance reference of a lock box.
struct Ref {
  std::vector<float> desc;
  Rect box;
  int64_t at_ms = 0;
};

struct VehicleSeen {
  Rect box;
  int64_t moved_at_ms = 0;  // 0 = never seen moving
};

struct LockState {
  Lock def;
  std::array<std::vector<Ref>, 2> refs;  // per lighting: [0] day, [1] night
  State state = State::kUnknown;
  int64_t since_ms = 0;
  // Appearance timers of the current absence.
  Duration move_for{0}, remove_for{0}, away_for{0};
  int64_t away_start_ms = 0;
  Duration back_for{0};
  Duration gone_for{0};
  int64_t gone_start_ms = 0;
  // Occlusion.
  Duration occlude_for{0}, clear_for{0};
  bool occluded_fired = false;
  // The object's own tracks and the one followed as it leaves.
  uint64_t self_track = 0;
  std::set<uint64_t> self_tracks;
  std::unordered_map<uint64_t, Duration> self_on;
  uint64_t leave_id = 0;
  Rect leave_box;
  Duration leave_still{0}, leave_lost{0};
  std::unordered_map<uint64_t, VehicleSeen> vehicles;
  // The last measured displacement.
  float move_shift = 0, move_meters = 0;
  std::array<float, 2> move_off{0, 0};
  int last_obs = 0;  // 0 present, 1 elsewhere, 2 missing, 3 unsure
  int64_t last_near_ms = 0;
  int64_t settle_until_ms = 0;
  bool was_covered = false;
  int64_t in_place_since_ms = 0;
  int64_t own_at_ms = 0;
  std::vector<float> prev_desc;
  int still_frames = 0;
  std::optional<ObjState> obj;  // exactly for object locks with a class other than "person"
  std::unordered_map<uint64_t, PersonPath> paths;
  // People, per track id.
  std::unordered_map<uint64_t, Duration> touch_for;
  std::unordered_map<uint64_t, bool> touched, contact, near;
  std::unordered_map<uint64_t, int> entered;
  std::unordered_map<uint64_t, bool> entered_done;
  std::unordered_map<uint64_t, Duration> loiter, outside;
  std::unordered_map<uint64_t, bool> loitered;
  // When each track was last in a frame, so that records of tracks gone
  // for good are dropped.
  std::unordered_map<uint64_t, int64_t> track_seen;

  // Sets the state; since moves only when it changes. True on a change.
  bool SetState(State s, int64_t now_ms);
  void ResetAway();
  // A new object model whose home is learned again from the last box the
  // object was seen at.
  void ResetObject();
  // t is set and at most 60 s after someone was last near the object.
  bool Interacted(int64_t t_ms) const;
  // Takes a reference picture for one lighting (an empty picture is none).
  void Seed(const img::RGB& pic, bool night, int64_t at_ms, int64_t now_ms);
  // Replaces the object's signatures of that lighting with one taken from
  // pic at the home box; pictures wider than 960 pixels are reduced first.
  void SeedObject(const img::RGB& pic, bool night, int64_t at_ms);
  // Marks the frame's tracks seen and forgets tracks unseen for longer than
  // kTrackMemory.
  void NoteTracks(std::span<const Track> tracks, int64_t now_ms);
  // Per-track records held (for bounds and diagnostics).
  size_t TrackRecords() const;
};

// A kind "object" lock whose class is neither empty nor "person".
bool ObjectCentric(const Lock& def);
// A fresh state for def: "unknown" since now.
LockState NewState(const Lock& def, int64_t now_ms);

}  // namespace tavrel::lock
