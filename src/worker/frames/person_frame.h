// One person read out of a picture (a clip frame or the track's own
// snapshot): the crop around the box, its light, sharpness, pose, facing
// and camera view, why it is not clean, and what it can serve for. Pure
// steps; readPerson calls the pose estimator and the view priors it is
// given on the caller's task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "worker/people/person_reading.h"
#include "worker/people/person_track.h"

namespace tavrel::worker {

// A person crop that may become an event frame; in memory only.
struct FrameCand {
  int64_t ts = 0;  // Unix ms of the picture
  FrameMeta m{};
  base::Bytes jpeg{};    // the crop, JPEG at quality 90
  double sharp = 0;      // Sharpness of the box
  double pose = 0;       // mean score of the confident body keypoints; 0 without pose
  float px = 0, py = 0;  // box centre as fractions of the picture
  bool clean = false;    // m.reason is empty
};

// A candidate, or none and why ("too_small", "unreadable").
struct PersonRead {
  std::optional<FrameCand> cand{};
  std::string reason{};
};

// The track's box at ms: a sample's box exactly on its time; between two
// samples at most 3000 ms apart, the linear blend; else the nearest
// sample's box when it is at most 1500 ms away (the earlier on a tie).
// Nothing for an empty path or a moment far from every sample. The path is
// in time order.
std::optional<NormBox> BoxAtPath(std::span<const PathSample> path, int64_t ms);

// The box in pixels of a w x h picture, in 32-bit floats.
img::Rect PxBox(const NormBox& b, int64_t w, int64_t h);

// The variance of a Laplacian of luma over every second row and column of
// the box (clamped to the picture, one pixel in from its edges); 0 without
// a sample point.
double Sharpness(const img::RGB& pic, float x0, float y0, float x1, float y1);

// Reads the person in `box` of `pic`. `pose` may be empty (no pose model);
// `observe` gives the camera's view for every candidate (empty: no view).
// `others` are the other people's boxes. A box with a coordinate that is
// not finite gives "unreadable"; an inverted or tiny one "too_small".
PersonRead ReadPerson(const PoseEstimate& pose, const ObserveView& observe, std::string_view did, bool has_face,
                      const img::RGB& pic, int64_t ms, bool from_picture, const img::Rect& box,
                      std::span<const img::Rect> others);

}  // namespace tavrel::worker
