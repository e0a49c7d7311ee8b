// Keypoints as the cross-camera records keep them, and the facing word.
//
// KP is one keypoint relative to its person box: x and y as fractions of
// the box width and height (0 at its left or top edge), then the pose
// model's score; a person's list always has 17 in COCO order. Pure
// functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "vision/img/rect.h"
#include "vision/pose/keypoints.h"
#include "vision/pose/orientation.h"

namespace tavrel::xcam {

using KP = vision::pose::Keypoint;

// Each picture keypoint relative to the box: (X - x0) / max(width, 1),
// (Y - y0) / max(height, 1), score unchanged.
std::vector<KP> NormKeypoints(const vision::pose::Keypoints& kps, const img::Rect& box);

// "back" at |yaw| >= 135, "side" between 45 and 135, "front" at |yaw| <= 45
// unless the face counts as hidden; empty for that and an invalid orientation.
std::string FacingOf(const vision::pose::Orientation& o);

}  // namespace tavrel::xcam
