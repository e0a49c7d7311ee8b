#include "vision/pose/hand_raised.h"

#include <array>

#include "vision/gesture/raised.h"

namespace tavrel::vision::pose {

bool HandRaised(const Keypoints& kps) {
  std::array<gesture::Keypoint, kKeypointCount> g{};
  for (size_t k = 0; k < kKeypointCount; ++k) g[k] = {kps[k].x, kps[k].y, kps[k].score};
  return gesture::Raised(g);
}

}  // namespace tavrel::vision::pose
