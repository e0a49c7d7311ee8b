// Face quality: how large, sharp, bright and frontal a detected face is, and
// the first reason not to use it; and the head regions of person boxes.
// Pure functions without state, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "vision/face/detection.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::face {

struct QualityLimits {
  float min_eye_distance = 0;  // picture pixels
  float min_sharpness = 0;     // Laplacian variance
  float min_brightness = 0;    // mean luma
  float max_clipped = 0;       // fraction of burnt-out pixels
  float max_yaw = 0;           // degrees
  float max_pitch = 0;         // degrees
  bool turned_eyes = false;    // judge a turned face's eye distance by its frontal equivalent
};

// Live faces of the analyzer.
inline constexpr QualityLimits kDefaultLimits{24, 25, 35, 0.35f, 45, 30, false};
// Gallery samples.
inline constexpr QualityLimits kSampleLimits{40, 45, 45, 0.25f, 45, 30, false};
// Guided enrolment.
inline constexpr QualityLimits kGuidedLimits{28, 45, 45, 0.25f, 45, 30, true};

struct Quality {
  float score = 0;         // 0..1
  float eye_distance = 0;  // picture pixels, never corrected for yaw
  float sharpness = 0;
  float brightness = 0;  // 0..255
  float clipped = 0;     // fraction with luma >= 250
  float yaw = 0;         // degrees, positive toward the picture's right
  float pitch = 0;       // degrees, positive downward
  std::string pose;      // "front", "left", "right", "up", "down"
  std::string lighting;  // "day", "dim", "infrared"
  std::string reason;    // "" or "too_small", "extreme_pose", "too_dark", "overexposed", "too_blurry"
};

// Grades the 112 x 112 aligned crop of detection d.
Quality Assess(const img::RGB& crop, const QualityLimits& limits, const Detection& d);

// Yaw and pitch in degrees from the landmarks and the detection's pose
// calibration (YuNet's 0.49 and 150 when it has none).
struct PoseAngles {
  double yaw = 0;
  double pitch = 0;
};
PoseAngles EstimatePose(const Detection& d);
// "front", "left", "right", "up" or "down".
std::string PoseLabel(double yaw, double pitch);

// d / cos(min(|yaw|, 45) degrees).
float FrontalEyeDistance(float eye_distance, float yaw);

// The head region of a person box: 10 % wider each side, 5 % above, and
// down by min(h, max(h / 2, w)).
img::Rect HeadRegion(img::Rect person);
// Whether the face box's centre lies in some person's head region (left and
// top edges inclusive, right and bottom exclusive).
bool InHeadRegion(const std::vector<img::Rect>& persons, img::Rect face);

}  // namespace tavrel::vision::face
