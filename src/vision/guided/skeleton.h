// Skeleton captures of a guided session: the trail of recent poses of the
// verified person, the check that a frame shows the whole body, and the
// skeleton record (with its pose sequence) a skeleton candidate carries.
// The engine's own steps that use them are members of Coverage
// (skeleton.cpp).
//
// Values and pure functions; the engine's rules on threads apply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vision/img/rect.h"
#include "vision/pose/keypoints.h"
#include "vision/skeleton/record.h"

namespace tavrel::guided {

// Poses kept for the sequence before a capture, and after it.
inline constexpr int64_t kTrailMs = 1200;
inline constexpr int64_t kSequenceAfterMs = 800;
// At the session's pacing 1.2 s hold a handful of frames; the cap only
// bounds a caller that sends frames far faster.
inline constexpr size_t kMaxTrail = 64;

// One pose of the trail.
struct TrailFrame {
  int64_t at = 0;
  img::Rect box;                                                   // frame fractions, 3 decimals
  std::array<skeleton::Point, vision::pose::kKeypointCount> kp{};  // normalised to the body box
  std::optional<float> yaw;  // body yaw to 0.1; absent when the orientation was not valid
};

// The poses around one capture; takes frames until `until`.
struct SeqBuf {
  std::vector<TrailFrame> frames;
  int64_t until = 0;
};

struct SkeletonCheck {
  int joints = 0;
  std::string_view why;  // "body_hidden", "full_body", "hold_still" or empty
  float mean = 0;
};

// Whether a frame shows the whole body well enough for a skeleton of the
// bucket (front buckets also need a known lean of 0..15 degrees). lean is
// the orientation's lean, -1 when unknown.
SkeletonCheck CheckSkeleton(const vision::pose::Keypoints* kps, img::Rect box, std::string_view bucket, float lean);

// Mean score of the shoulders and hips: whether the torso can be read.
float TorsoScore(const vision::pose::Keypoints& kps);

// Each coordinate rounded to 3 decimals.
img::Rect SkelBox(img::Rect box);

// The box the keypoints are normalised to: box_in_crop when it has a
// positive size, else the bounding box of the keypoints scoring at least
// 0.3, else the unit box.
img::Rect BodyBox(const vision::pose::Keypoints& kps, img::Rect box_in_crop);

// The keypoints normalised to the body box, 3 decimals.
std::array<skeleton::Point, vision::pose::kKeypointCount> NormalisedPoints(const vision::pose::Keypoints& kps,
                                                                           img::Rect body);

// The record a capture hands out: a copy of rec with its sequence made from
// the buffer (times relative to the capture; fps to 0.1 from two frames
// on).
skeleton::Record WithSequence(const skeleton::Record& rec, int64_t captured_at, const SeqBuf* seq);

// "skeleton_back" -> "back", "skeleton_side" -> "side", otherwise "front".
std::string_view SkeletonView(std::string_view bucket);

}  // namespace tavrel::guided
