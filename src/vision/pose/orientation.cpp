#include "vision/pose/orientation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

namespace tavrel::vision::pose {
namespace {

constexpr double kDeg = 180 / std::numbers::pi;

// A score as a number: NaN reads 0, so it is never seen and never best.
double ScoreOf(const Keypoint& k) { return std::isnan(k.score) ? 0.0 : double(k.score); }

bool Seen(const Keypoint& k) { return ScoreOf(k) >= kSeenScore && std::isfinite(k.x) && std::isfinite(k.y); }

struct Pt {
  double x, y;
};

// The midpoint of a pair when both are seen, the seen one alone, else none.
std::optional<Pt> Centre(const Keypoint& a, const Keypoint& b) {
  const bool sa = Seen(a), sb = Seen(b);
  if (sa && sb) return Pt{(double(a.x) + double(b.x)) / 2, (double(a.y) + double(b.y)) / 2};
  if (sa) return Pt{a.x, a.y};
  if (sb) return Pt{b.x, b.y};
  return std::nullopt;
}

double Distance(const Keypoint& a, const Keypoint& b) { return std::hypot(double(a.x) - b.x, double(a.y) - b.y); }

const char* FacingWord(double yaw, int side) {
  static constexpr std::array<const char*, 8> kWords = {"front", "front_left", "left",  "back_left",
                                                        "back",  "back_right", "right", "front_right"};
  const double a = std::fabs(yaw);
  if (a <= 22.5) return kWords[0];
  if (a >= 157.5) return kWords[4];
  if (side == 0) return "";
  const int i = int((22.5 + a) / 45);  // 1, 2 or 3
  return side > 0 ? kWords[size_t(i)] : kWords[size_t((8 - i) % 8)];
}

}  // namespace

Orientation BodyOrientationFace(const Keypoints* kps, FaceHint hint, OrientationRef ref) {
  Orientation o;
  if (kps == nullptr) return o;
  const Keypoints& k = *kps;
  const double ref_shoulder = ref.shoulder_ratio > 0 ? ref.shoulder_ratio : 0.75f;
  const double ref_thigh = ref.torso_thigh > 0 ? ref.torso_thigh : 1.15f;

  const std::optional<Pt> shoulders = Centre(k[kLeftShoulder], k[kRightShoulder]);
  const std::optional<Pt> hips = Centre(k[kLeftHip], k[kRightHip]);
  if (!shoulders || !hips) return o;
  const double torso = std::hypot(hips->x - shoulders->x, hips->y - shoulders->y);
  if (!(torso > 0)) return o;
  o.valid = true;

  o.both_shoulders = Seen(k[kLeftShoulder]) && Seen(k[kRightShoulder]);
  const bool nose_seen = Seen(k[kNose]);
  const Keypoint& better_eye = ScoreOf(k[kLeftEye]) >= ScoreOf(k[kRightEye]) ? k[kLeftEye] : k[kRightEye];
  o.face_seen = nose_seen && Seen(better_eye);
  o.face_hidden = std::max({ScoreOf(k[kNose]), ScoreOf(k[kLeftEye]), ScoreOf(k[kRightEye])}) < 0.3;
  if (hint == FaceHint::kFound) o.face_seen = true, o.face_hidden = false;
  if (hint == FaceHint::kMissed) o.face_seen = false, o.face_hidden = true;

  double span = 0;
  const Keypoint& ls = k[kLeftShoulder];
  const Keypoint& rs = k[kRightShoulder];
  if (ScoreOf(ls) >= 0.15 && ScoreOf(rs) >= 0.15 && std::isfinite(ls.x) && std::isfinite(rs.x)) {
    span = double(ls.x) - double(rs.x);
  }
  const double ratio = span / torso;
  o.shoulder_ratio = float(ratio);
  double c = std::clamp(ratio / ref_shoulder, -1.0, 1.0);
  if (o.face_seen) {
    c = std::fabs(c);
  } else if (o.face_hidden && o.both_shoulders) {
    c = -std::fabs(c);
  }

  if (o.face_seen && c >= 0 && nose_seen) {
    const double off = double(k[kNose].x) - shoulders->x;
    if (off > 0.08 * torso) o.side = 1;
    if (off < -0.08 * torso) o.side = -1;
  }
  if (o.side == 0) {
    const double d =
        (ScoreOf(k[kRightShoulder]) - ScoreOf(k[kLeftShoulder])) + 0.5 * (ScoreOf(k[kRightHip]) - ScoreOf(k[kLeftHip]));
    if (d > 0.15) o.side = 1;
    if (d < -0.15) o.side = -1;
  }

  const double yaw =
      o.side != 0 ? std::atan2(o.side * std::sqrt(std::max(0.0, 1 - c * c)), c) * kDeg : std::acos(c) * kDeg;
  o.yaw = float(yaw);
  o.facing = FacingWord(o.yaw, o.side);

  double thighs = 0;
  int n = 0;
  for (auto [hip, knee] : {std::pair{kLeftHip, kLeftKnee}, std::pair{kRightHip, kRightKnee}}) {
    if (Seen(k[hip]) && Seen(k[knee])) thighs += Distance(k[hip], k[knee]), ++n;
  }
  if (n > 0 && thighs > 0) {
    const double m = thighs / n;
    o.torso_thigh = float(torso / m);
    const double dy = hips->y - shoulders->y;
    o.elevation = float(std::acos(std::clamp(dy / (ref_thigh * m), -1.0, 1.0)) * kDeg);
  }
  return o;
}

}  // namespace tavrel::vision::pose
