// What the pipeline reports: one Observation per event of interest (a mode
// change, a track starting, moving, identified or ending, a lock event, a
// gesture, a cross-camera link), and its JSON form.
//
// Plain values. Pictures are shared read-only: once an observation holds a
// picture the pipeline never changes or reuses it (see SharedPicture).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "vision/img/nv12.h"
#include "vision/img/rgb.h"
#include "vision/lock/approach.h"
#include "vision/pipeline/face_stats.h"
#include "vision/pipeline/trace.h"
#include "vision/xcam/track.h"

namespace tavrel::vision::pipeline {

// The fifteen kinds.
namespace kind {
inline constexpr std::string_view kCameraMode = "camera_mode";
inline constexpr std::string_view kTrackStarted = "track_started";
inline constexpr std::string_view kVehicleSeen = "vehicle_seen";
inline constexpr std::string_view kTrackUpdated = "track_updated";
inline constexpr std::string_view kRegionOccupancy = "region_occupancy";
inline constexpr std::string_view kPersonIdentified = "person_identified";
inline constexpr std::string_view kPersonUnresolved = "person_unresolved";
inline constexpr std::string_view kStrangerConfirmed = "stranger_confirmed";
inline constexpr std::string_view kTrackSnapshot = "track_snapshot";
inline constexpr std::string_view kTrackEnded = "track_ended";
inline constexpr std::string_view kLockEvent = "lock_event";
inline constexpr std::string_view kLockState = "lock_state";
inline constexpr std::string_view kLockPeople = "lock_people";
inline constexpr std::string_view kGesture = "gesture";
inline constexpr std::string_view kIdentityLinked = "identity_linked";
}  // namespace kind

// Corners as fractions 0..1 of the analysis picture.
struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A foot point of a track: horizontal centre and bottom edge, with the box.
struct PathPoint {
  int64_t ts_ms = 0;
  float x = 0, y = 0;
  Box box{};
};

struct Identity {
  std::string kind{};  // "person_known", "person_unknown", "person_any" or "pending"
  std::string person_id{};
  std::vector<std::string> groups{};
  float confidence = 0;
  bool masked = false;
  std::string by{};  // "face", "face+support", "retrack", "handoff", ...
  float face = 0;
  int faces = 0;
  std::string from{};  // the other camera of a hand-off
};

struct LockInfo {
  std::string id{};
  std::string event{};
  std::string state{};
  float shift = 0;
  float meters = 0;
};

// A decoded picture shared by the camera and whoever holds an observation.
using RGBPtr = std::shared_ptr<const img::RGB>;
using NV12Ptr = std::shared_ptr<const img::NV12>;

// When a held raised hand began; never serialised.
struct GestureInfo {
  int64_t began_ns = 0;
};

struct Observation {
  std::string kind{};
  std::string camera{};  // "did"
  int64_t time_ns = 0;   // never serialised: frame time, or the stated time
  int64_t ts_ms = 0;     // time_ns in Unix ms, set when emitted
  uint64_t track_id = 0;
  std::string cls{};
  std::string label{};
  std::optional<Box> box{};
  float score = 0;
  double duration_s = 0;
  int64_t track_start_ms = 0;
  std::optional<Identity> identity{};
  std::string region{};
  std::optional<bool> occupied{};
  float occupancy = 0;
  std::string mode{};
  std::vector<PathPoint> path{};
  float quality = 0;
  std::optional<LockInfo> lock{};
  std::vector<lock::PersonNear> people{};  // never serialised
  std::string person_id{};
  std::optional<GestureInfo> gesture{};           // never serialised
  RGBPtr frame{};                                 // never serialised: the analysed SD picture
  NV12Ptr frame_hd{};                             // never serialised: the matched HD picture
  RGBPtr face_crop{};                             // never serialised
  float face_quality = 0;                         // never serialised
  std::shared_ptr<const FaceStats> face_stats{};  // never serialised: a person's "track_ended"
  std::shared_ptr<Trace> trace{};                 // never serialised: a copy owned by the observation
  std::vector<xcam::Sample> looks{};              // never serialised: the track's new look samples
  std::vector<float> gait{};                      // never serialised: the track's gait descriptor

  // Bytes of the pictures held (frame, HD frame, face crop).
  size_t PictureBytes() const;
};

// The JSON form: keys in field order, zero values left out where the field
// says so, float32 values written shortest.
json::OrderedJson ToJson(const Observation& o);
std::string MarshalJSON(const Observation& o);

}  // namespace tavrel::vision::pipeline
