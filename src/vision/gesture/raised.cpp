#include "vision/gesture/raised.h"

#include <cmath>
#include <limits>

#include "base/coco.h"

namespace tavrel::vision::gesture {

namespace {

using enum base::CocoKeypoint;

bool Confident(const Keypoint& k) { return k.conf >= 0.5f && std::isfinite(k.x) && std::isfinite(k.y); }

}  // namespace

bool Raised(std::span<const Keypoint> kp) {
  if (kp.size() < kKeypoints) return false;
  if (!Confident(kp[kLeftShoulder]) || !Confident(kp[kRightShoulder])) return false;
  const float w = std::fabs(kp[kLeftShoulder].x - kp[kRightShoulder].x);
  if (!(w > 0)) return false;

  float top = std::numeric_limits<float>::infinity();
  bool head = false;
  for (size_t i = kNose; i <= kRightEar; ++i) {
    if (!Confident(kp[i])) continue;
    head = true;
    if (kp[i].y < top) top = kp[i].y;
  }
  if (!head) return false;

  // Higher than the head by more than a quarter shoulder width: a hand at
  // the ear or a hat does not count.
  const float line = top - w / 4;
  const struct {
    size_t wrist, elbow, shoulder;
  } arms[] = {{kLeftWrist, kLeftElbow, kLeftShoulder}, {kRightWrist, kRightElbow, kRightShoulder}};
  for (const auto& arm : arms) {
    if (Confident(kp[arm.wrist]) && Confident(kp[arm.elbow]) && Confident(kp[arm.shoulder]) && kp[arm.wrist].y < line) {
      return true;
    }
  }
  return false;
}

}  // namespace tavrel::vision::gesture
