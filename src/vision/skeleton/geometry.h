// Keypoint geometry of the skeleton record: storing points relative to the
// person's box, placing them back on the stored photograph, and the review
// form drawn over a sample's picture.
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "vision/skeleton/record.h"

namespace tavrel::skeleton {

// round(x * 1000) / 1000, halves away from zero, as a float.
float Round3(float x);

// Points (pixels) relative to the box (same pixels), each value rounded with
// Round3; (0, 0) for every point when the box has no width or height.
std::vector<Point> Normalize(const std::vector<Point>& points, float x0, float y0, float x1, float y1);
// The same into out (as many points as points holds), allocating nothing.
void NormalizeInto(std::span<const Point> points, float x0, float y0, float x1, float y1, std::span<Point> out);

// The stored keypoints in photograph fractions (frame fractions when the
// crop is empty), rounded with Round3; confidences unchanged.
std::vector<Point> ImagePoints(const Record& r);

// Width over height of the stored photograph in pixels, Round3; 0 when the
// crop has no height.
float Aspect(const Record& r);

// What the sample review draws over a skeleton sample.
struct Overlay {
  std::string view;
  float aspect = 0;
  std::vector<Point> points;  // photograph fractions
  int64_t frames = 0;         // sequence frames
  bool infrared = false;
  bool operator==(const Overlay&) const = default;
};
Overlay OverlayOf(const Record& r);
// Keys "view", "aspect", "points", "frames", "infrared".
void to_json(json::Json& j, const Overlay& o);

}  // namespace tavrel::skeleton
