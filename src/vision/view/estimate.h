// The view estimate: from one person's 17 keypoints, the camera's elevation
// over the person (0 degrees level, 90 straight down), how wide and how
// trustworthy the reading is, and whether the posture allows a reading at all.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <span>
#include <string>

#include "vision/pose/keypoints.h"

namespace tavrel::view {

using vision::pose::Keypoint;
using vision::pose::Keypoints;
using vision::pose::kKeypointCount;

struct Estimate {
  bool valid = false;        // an elevation could be read
  float deg = 0;             // elevation in degrees, 0 to 90
  float sd = 0;              // spread of the reading in degrees
  float conf = 0;            // trust in the reading, 0 to 1
  bool legs = false;         // a full leg (hip, knee, ankle) was seen
  bool upright = false;      // the posture passed every check
  std::string why;           // "no_torso", "no_legs", "folded_legs", "bent_knees",
                             // "bent_torso", "leaning"; empty when upright
  float shoulder_torso = 0;  // shoulder width over torso length, at most 20; 0 without a torso length
};

// Keypoints in picture pixels; nullptr gives "no_torso".
Estimate FromKeypoints(const Keypoints* kps);

// Keypoints relative to their person box (x, y as fractions of the box,
// then the score) with the box size in pixels. A list of other than 17
// points or a box side that is not positive gives "no_torso".
Estimate FromNorm(std::span<const Keypoint> kps, float box_w, float box_h);

// 17 positions in pixels and their scores. NaN scores count as unseen and
// non-finite positions give "no_torso". Its fixed cost is a likelihood over
// 46 elevations x 19 yaws x 3 shoulder ratios, one exponential each.
struct Point2 {
  double x = 0;
  double y = 0;
};
Estimate EstimateOf(const std::array<Point2, kKeypointCount>& pts, const std::array<float, kKeypointCount>& scores);

// max(lo, min(hi, v)); NaN gives lo, so no NaN reaches a float-to-integer cast.
inline double Clamp(double v, double lo, double hi) { return v > lo ? (v < hi ? v : hi) : lo; }

// The largest hip-to-ankle over torso length an upright body shows at this
// elevation: 2 under 25 degrees, then 1.75 + max(0, e - 45)^2 / 650.
double MaxLegTorso(double elevation);

}  // namespace tavrel::view
