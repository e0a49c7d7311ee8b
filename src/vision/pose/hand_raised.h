// The raised-hand answer of the gesture test for estimated keypoints.
// Pure function, safe from any thread.
#pragma once

#include "vision/pose/keypoints.h"

namespace tavrel::vision::pose {

// gesture::Raised of the keypoints, scores taken as confidences.
bool HandRaised(const Keypoints& kps);

}  // namespace tavrel::vision::pose
