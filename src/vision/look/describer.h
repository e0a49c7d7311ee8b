// The look describer: one person box of one picture as a cross-camera
// sample (re-id vector, keypoints, facing, clothing colour, body shape, the
// raw view reading and whether the box is colourless), or the keypoints
// alone.
//
// A Describer is a cheap value built per use over the analysis service's
// pose estimator and re-id embedder, either of which may be absent; it owns
// neither and holds no state, so Describe and Keypoints may run on every
// camera task at once. The estimator and the embedder serialise their own
// model runs.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/xcam/keypoints.h"
#include "vision/xcam/track.h"

namespace tavrel::vision::pose {
class Estimator;
}
namespace tavrel::vision::reid {
class Embedder;
}

namespace tavrel::look {

// A box lower or narrower than this is refused before any model runs.
inline constexpr float kMinHeight = 48, kMinWidth = 8;

struct Look {
  xcam::Sample sample;              // at, box_h, and every feature that could be made
  std::vector<xcam::KP> keypoints;  // 17 box-relative points; empty without a pose
  const Sentinel* error = nullptr;  // kErrTooSmall, kErrNoFeature, or none
};

struct Describer {
  vision::reid::Embedder* reid = nullptr;
  vision::pose::Estimator* pose = nullptr;

  // The sample of the person in box (picture pixels) at the frame's time.
  // kErrTooSmall: only at and box_h set. Estimation and embedding errors
  // only leave their fields empty; kErrNoFeature when deep, colour and shape
  // all are, with whatever was filled. View, elev, scene, px and py are the
  // caller's.
  Look Describe(const img::RGB& pic, int64_t at_ns, const img::Rect& box) const;

  // The 17 box-relative keypoints. Throws kErrNoPoseModel without a pose
  // estimator and the estimator's errors unchanged.
  std::vector<xcam::KP> Keypoints(const img::RGB& pic, const img::Rect& box) const;
};

// The box is colourless: the mean saturation of every 4th pixel of every
// 4th row (black pixels count 0) is under 0.04. False when no pixel lies
// inside the picture.
bool Gray(const img::RGB& pic, const img::Rect& box);

}  // namespace tavrel::look
