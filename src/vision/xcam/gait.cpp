#include "vision/xcam/gait.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace tavrel::xcam {
namespace {

using enum base::CocoKeypoint;
constexpr float kSeen = 0.4f;

struct Obs {
  double t, ankle, wrist, knee;
};

std::optional<Obs> ObsOf(const PoseFrame& f) {
  if (f.kp.size() != vision::pose::kKeypointCount) return std::nullopt;
  if (!(f.box_w > 0 && f.box_h > 0 && std::isfinite(f.box_w) && std::isfinite(f.box_h))) return std::nullopt;
  const auto& k = f.kp;
  auto seen = [&](size_t i) { return k[i].score >= kSeen; };
  if (!seen(kLeftAnkle) || !seen(kRightAnkle) || !seen(kLeftShoulder) || !seen(kLeftHip)) return std::nullopt;
  auto x = [&](size_t i) { return double(k[i].x) * f.box_w; };
  auto y = [&](size_t i) { return double(k[i].y) * f.box_h; };
  const double L = std::hypot(x(kLeftHip) - x(kLeftShoulder), y(kLeftHip) - y(kLeftShoulder));
  if (!(L >= 4) || !std::isfinite(L)) return std::nullopt;  // also skips NaN positions
  Obs o{std::chrono::duration<double>(f.t).count(), (x(kLeftAnkle) - x(kRightAnkle)) / L, 0, 0};
  if (seen(kLeftWrist) && seen(kRightWrist)) o.wrist = (x(kLeftWrist) - x(kRightWrist)) / L;
  if (seen(kLeftKnee)) {
    const double ux = x(kLeftHip) - x(kLeftKnee), uy = y(kLeftHip) - y(kLeftKnee);
    const double vx = x(kLeftAnkle) - x(kLeftKnee), vy = y(kLeftAnkle) - y(kLeftKnee);
    const double q = (ux * vx + uy * vy) / (1e-9 + std::hypot(ux, uy) * std::hypot(vx, vy));
    o.knee = std::numbers::pi - std::acos(std::clamp(q, -1.0, 1.0));
  }
  // A finite box with finite torso can still carry a NaN ankle or wrist.
  if (!std::isfinite(o.ankle) || !std::isfinite(o.wrist) || !std::isfinite(o.knee)) return std::nullopt;
  return o;
}

double Range(const std::vector<Obs>& obs, double Obs::*field) {
  auto [lo, hi] =
      std::minmax_element(obs.begin(), obs.end(), [&](const Obs& a, const Obs& b) { return a.*field < b.*field; });
  return (*hi).*field - (*lo).*field;
}

}  // namespace

std::vector<float> Gait(std::span<const PoseFrame> frames) {
  std::vector<Obs> obs;
  for (const PoseFrame& f : frames)
    if (auto o = ObsOf(f)) obs.push_back(*o);
  if (obs.size() < 6) return {};
  const double duration = obs.back().t - obs.front().t;
  if (!(duration >= 1.2)) return {};
  const double ankle = Range(obs, &Obs::ankle);
  if (ankle < 0.15) return {};
  double mean = 0;
  for (const Obs& o : obs) mean += o.ankle;
  mean /= double(obs.size());
  int crossings = 0;
  for (size_t i = 1; i < obs.size(); ++i)
    if ((obs[i - 1].ankle - mean) * (obs[i].ankle - mean) < 0) ++crossings;
  return {float(std::min(4.0, crossings / duration)), float(std::min(3.0, ankle)),
          float(std::min(3.0, Range(obs, &Obs::wrist))), float(Range(obs, &Obs::knee))};
}

}  // namespace tavrel::xcam
