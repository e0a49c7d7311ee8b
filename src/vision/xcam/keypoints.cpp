#include "vision/xcam/keypoints.h"

#include <algorithm>
#include <cmath>

namespace tavrel::xcam {

std::vector<KP> NormKeypoints(const vision::pose::Keypoints& kps, const img::Rect& box) {
  // max(width, 1) also keeps an inverted or NaN box from dividing by zero.
  const float w = std::max(box.W(), 1.0f), h = std::max(box.H(), 1.0f);
  std::vector<KP> out;
  out.reserve(kps.size());
  for (const auto& k : kps) out.push_back({(k.x - box.x0) / w, (k.y - box.y0) / h, k.score});
  return out;
}

std::string FacingOf(const vision::pose::Orientation& o) {
  if (!o.valid) return "";
  const float a = std::fabs(o.yaw);
  if (a >= 135) return "back";
  if (a <= 45) return o.face_hidden ? "" : "front";
  return "side";
}

}  // namespace tavrel::xcam
