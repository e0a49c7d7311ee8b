#include "vision/xcam/shape.h"

#include <cmath>
#include <numbers>

namespace tavrel::xcam {
namespace {

using enum base::CocoKeypoint;

struct P {
  double x, y;
};
double Dist(P a, P b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

std::vector<float> ShapeOf(std::span<const KP> kps, const std::string& facing, bool strict, float box_w, float box_h) {
  if (kps.size() != vision::pose::kKeypointCount || !(box_w > 0) || !(box_h > 0) || !std::isfinite(box_w) ||
      !std::isfinite(box_h))
    return {};
  if (strict && box_h < kStrictMinHeight) return {};
  const float seen_at = strict ? 0.5f : 0.4f;
  std::array<P, vision::pose::kKeypointCount> p;
  std::array<bool, vision::pose::kKeypointCount> seen;
  for (size_t k = 0; k < p.size(); ++k) {
    p[k] = {double(kps[k].x) * box_w, double(kps[k].y) * box_h};
    // A point with a non-finite position is not seen, so no NaN comes out.
    seen[k] = kps[k].score >= seen_at && std::isfinite(p[k].x) && std::isfinite(p[k].y);
  }
  if (!seen[kLeftShoulder] || !seen[kRightShoulder] || !seen[kLeftHip] || !seen[kRightHip]) return {};
  const P s{(p[kLeftShoulder].x + p[kRightShoulder].x) / 2, (p[kLeftShoulder].y + p[kRightShoulder].y) / 2};
  const P h{(p[kLeftHip].x + p[kRightHip].x) / 2, (p[kLeftHip].y + p[kRightHip].y) / 2};
  const double T = Dist(h, s);
  if (T < 4) return {};
  if (strict && (h.y <= s.y || std::atan2(std::fabs(h.x - s.x), h.y - s.y) * 180 / std::numbers::pi > 20)) return {};

  std::vector<float> out(kShapeSize, -1.0f);
  if (seen[kNose]) out[0] = float(std::min(3.0, Dist(p[kNose], s) / T));
  // Mean length of the segments whose both ends are seen, over T, capped.
  auto limb = [&](size_t a1, size_t b1, size_t a2, size_t b2) {
    double sum = 0;
    int n = 0;
    for (auto [a, b] : {std::pair{a1, b1}, {a2, b2}})
      if (seen[a] && seen[b]) sum += Dist(p[a], p[b]), ++n;
    return n == 0 ? -1.0f : float(std::min(3.0, sum / n / T));
  };
  out[1] = limb(kLeftHip, kLeftKnee, kRightHip, kRightKnee);
  out[2] = limb(kLeftKnee, kLeftAnkle, kRightKnee, kRightAnkle);
  out[3] = limb(kLeftShoulder, kLeftElbow, kRightShoulder, kRightElbow);
  const double hips = Dist(p[kLeftHip], p[kRightHip]);
  if ((facing == "front" || facing == "back") && hips > 2)
    out[4] = float(std::min(3.0, Dist(p[kLeftShoulder], p[kRightShoulder]) / hips));
  return out;
}

}  // namespace tavrel::xcam
