// Test helper: the keypoints a pose estimator would give for a person
// filling a box. Included by tests only.
#pragma once

#include "vision/img/rect.h"
#include "vision/pose/skeleton_testing.h"

namespace tavrel::worker::testing {

// A standing or crouching stick figure filling the box (crop pixels).
inline vision::pose::Keypoints Figure(const img::Rect& box, double knee_bend) {
  vision::pose::testing::Figure f;
  if (knee_bend > 0) f.yaw = 90;  // seen from the side, where the knees show
  f.scale = (box.y1 - box.y0) / 1.8;
  f.cx = (box.x0 + box.x1) / 2;
  f.cy = box.y1 - 0.92 * f.scale;
  f.knee_bend = knee_bend;
  f.hip_flex = knee_bend / 2;
  return vision::pose::testing::Project(f);
}

}  // namespace tavrel::worker::testing
