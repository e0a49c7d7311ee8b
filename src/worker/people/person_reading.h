// What the readers of person crops (the samples of a tagged picture, the
// frames of event clips) share: the pose estimator they are given, the
// camera view a reading gives, and the description of one person crop.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/pose/keypoints.h"
#include "vision/view/estimate.h"

namespace tavrel::worker {

// The 17 keypoints of the person in a box of the picture (picture pixels);
// throws on failure. An empty function: no pose model.
using PoseEstimate = std::function<vision::pose::Keypoints(const img::RGB& pic, const img::Rect& box)>;

// The camera view of one reading (the view priors' observe).
struct ViewReading {
  std::string view{};  // level, high, steep, or empty
  float elev = 0;      // degrees
  float scene = 0;     // degrees at the box position
};

// One reading: camera, estimate, learn, box centre as fractions (px, py).
using ObserveView =
    std::function<ViewReading(std::string_view did, const view::Estimate& e, bool learn, float px, float py)>;

// One person crop as kept with an event frame (and in skeleton records).
struct FrameMeta {
  int64_t w = 0, h = 0;  // the crop
  std::string facing{};
  std::string view{};
  float elev = 0;
  float scene = 0;
  std::vector<std::string> has{};  // face, body, skeleton
  double quality = 0;
  bool suggested = false;
  std::string reason{};   // empty: clean
  bool snapshot = false;  // cut from the track's own picture
  int64_t frame_w = 0, frame_h = 0;
  std::array<float, 4> box{};                // x0, y0, x1, y1 in source pixels
  std::array<float, 4> crop{};               // x0, y0, x1, y1 in source pixels
  std::vector<vision::pose::Keypoint> kp{};  // 17 in crop pixels, or none
  float yaw = 0;
  float lean = 0;
  float luma = 0;
  float sat = 0;
  view::Estimate read{};
};

// 0.299 R, 0.587 G and 0.114 B of every byte value, multiplied out once:
// Of gives the same sum of the same products as multiplying them out.
struct LumaTerms {
  double r[256], g[256], b[256];
  double Of(const uint8_t* rgb) const { return r[rgb[0]] + g[rgb[1]] + b[rgb[2]]; }
};
const LumaTerms& Luma601();

// Mean luma (0 to 255) and mean saturation (0 to 1) of the box (image
// pixels, clamped to the image and truncated), over every second row and
// column; 0 and 0 when no pixel is visited.
struct LumaSat {
  float luma = 0;
  float sat = 0;
};
LumaSat MeanLumaSat(const img::RGB& pic, float x0, float y0, float x1, float y1);

// "front", "side" or "back" for the eight body facings; empty for "top" and
// anything else.
std::string_view FacingGroup(std::string_view facing);

// A skeleton sample can be made of the crop: 17 keypoints, a facing of a
// group, and at least 8 body keypoints (5 to 16) scoring 0.3 or more whose
// mean score is at least 0.5.
bool SkeletonOK(const FrameMeta& m);

}  // namespace tavrel::worker
