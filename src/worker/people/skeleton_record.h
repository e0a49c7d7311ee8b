// The skeleton record of a person crop: the body pose of a skeleton sample
// as the tags write it into the sample's JPEG, from the crop's frame
// description and, for a crop of a walk, the walk's poses.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vision/skeleton/record.h"
#include "worker/people/person_reading.h"

namespace tavrel::worker {

// A body joint (keypoints 5 to 16) counts as seen from this score.
inline constexpr float kJointSeenScore = 0.3f;
// Below this mean saturation a picture counts as infrared; below this luma
// as dim.
inline constexpr float kInfraredSat = 0.04f;
inline constexpr float kDimLuma = 85;

// One pose of a walk: its moment, the person's box (picture fractions) and
// the 17 keypoints relative to the box.
struct WalkFrame {
  int64_t ts_ms = 0;
  skeleton::Box box{};
  std::vector<skeleton::Point> kp{};
  std::optional<float> yaw{};
};

// A short sequence of poses of one person walking, in time order.
struct Walk {
  float fps = 0;
  std::vector<WalkFrame> frames{};
};

// The record of the crop m taken at captured_at_ms on camera, under the tag
// session, with the walk's poses when given; none when the crop fails
// SkeletonOK. Rounded half away from zero: boxes and the score to 3
// decimals, luma, yaw, lean and the elevations to 1.
std::optional<skeleton::Record> SkeletonRecord(const FrameMeta& m, int64_t captured_at_ms, std::string_view camera,
                                               std::string_view session, const Walk* walk = nullptr);

}  // namespace tavrel::worker
