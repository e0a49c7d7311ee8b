// Walks: the stretch of a person track in which the person walks upright
// across the picture, read again at 10 frames a second with the pose
// estimator, and the gait descriptor of a stored walk. A walk is kept in
// the harvest's meta, keyed by track id.
//
// WalkSpan, GaitOf and the JSON are pure; ReadWalk runs on the harvest's
// task, with its context and its waited time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "worker/frames/clip_parts.h"
#include "worker/frames/person_frame.h"
#include "worker/people/skeleton_record.h"

namespace tavrel::worker {

inline constexpr float kWalkFps = 10;
// Candidates further apart than this start a new run.
inline constexpr int64_t kWalkGapMs = 640;
// A run this long (or longer) can be a walk; at most kWalkSpanMs of it is read.
inline constexpr int64_t kWalkRunMs = 2000;
inline constexpr int64_t kWalkSpanMs = 3000;
// A walk needs this many frames over this long.
inline constexpr size_t kWalkMinFrames = 15;
inline constexpr int64_t kWalkMinMs = 1500;
// Each walk frame takes at least this much wall time.
inline constexpr base::Millis kWalkFramePace{10};

struct WalkSpan {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
};

// The span to read of a track whose candidates (as they stand after the
// frames were chosen) are given: the longest run of clean candidates not
// cut from the own picture, with legs and an upright posture, at most
// kWalkGapMs apart, lasting kWalkRunMs or more, in which the box centre
// moved half the box width or more. None without such a run.
std::optional<WalkSpan> FindWalkSpan(std::span<const FrameCand> cands);

// What reading a walk needs of the harvest.
struct WalkReader {
  base::Clock* clock = nullptr;
  std::function<int()> degrade_level{};  // the analysis' load shedding; empty: 0
  PoseEstimate pose{};                   // must be set
  base::Millis pace = kWalkFramePace;    // 0: no pacing (benchmarks)
};

// The walk of the track over span, read from each clip part it overlaps;
// waited is the harvest's yield time. None unless it gives kWalkMinFrames
// frames over kWalkMinMs or more. Never throws for a decoding failure.
std::optional<Walk> ReadWalk(const WalkReader& r, const base::Deadline& ctx, const PersonTrack& track,
                             std::span<const ClipPart> parts, WalkSpan span, base::Millis& waited);

// The gait descriptor (xcam::Gait) of the walk frames on a w x h picture.
std::vector<float> GaitOf(std::span<const WalkFrame> frames, double w, double h);

// {"fps", "frames": [{"ts", "box", "kp", "yaw" (when present)}]}.
json::OrderedJson WalkJson(const Walk& w);
// Nothing for anything else than such a walk: a missing key, a box of
// other keys, keypoints other than 17 triples, a number that is not a
// finite 32-bit float. Never throws.
std::optional<Walk> ParseWalk(const json::Json& v);

}  // namespace tavrel::worker
