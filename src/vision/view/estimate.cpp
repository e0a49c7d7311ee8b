#include "vision/view/estimate.h"

#include "vision/view/exp.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel::view {
namespace {

using enum base::CocoKeypoint;

constexpr double kRad = std::numbers::pi / 180;
constexpr int kElevations = 46;  // 0, 2, ... 90 degrees
constexpr int kYaws = 19;        // 0, 5, ... 90 degrees
constexpr int kRatios = 3;
constexpr double kRatio[kRatios] = {0.6825, 0.75, 0.8175};
constexpr double kRatioWeight[kRatios] = {0.25, 0.5, 0.25};
// Twice the variance of the observation's noise, per component (its
// reciprocal, so the grid multiplies).
constexpr double kNoise = 0.0072, kInvNoise = 1 / kNoise;

// Four doubles side by side (two SSE2 registers on a plain x86-64 build).
typedef double Doubles4 __attribute__((vector_size(32)));

// Elevations four at a time, one per lane: each lane sums its own
// elevation's terms in the order a single sum would.
constexpr int kLanes = 4;
constexpr int kBlocks = (kElevations + kLanes - 1) / kLanes;

// For each block of elevations and each yaw and ratio, lane by lane.
struct Prediction {
  Doubles4 a, b, c, weight;
};
using Grid = std::array<std::array<Prediction, kYaws * kRatios>, kBlocks>;

// The model's normalised shoulder span across and along the torso axis and
// torso length for every elevation, yaw and shoulder ratio; the same for
// every reading, so built once. Lanes past the last elevation repeat it.
const Grid& Predictions() {
  static const Grid grid = [] {
    Grid g{};
    for (int k = 0; k < kBlocks * kLanes; ++k) {
      const double th = 2.0 * std::min(k, kElevations - 1) * kRad, st = std::sin(th), ct = std::cos(th);
      for (int y = 0; y < kYaws; ++y) {
        const double ph = 5.0 * y * kRad, sp = std::sin(ph), cp = std::cos(ph);
        for (int r = 0; r < kRatios; ++r) {
          const double rr = kRatio[r];
          const double n = std::sqrt(rr * rr * sp * sp * st * st + rr * rr * cp * cp + ct * ct);
          Prediction& q = g[size_t(k / kLanes)][size_t(y * kRatios + r)];
          const int lane = k % kLanes;
          q.a[lane] = rr * cp / n, q.b[lane] = rr * sp * st / n, q.c[lane] = ct / n, q.weight[lane] = kRatioWeight[r];
        }
      }
    }
    return g;
  }();
  return grid;
}

double Dist(Point2 a, Point2 b) { return std::hypot(a.x - b.x, a.y - b.y); }
Point2 Mid(Point2 a, Point2 b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

Estimate NoTorso() {
  Estimate e;
  e.why = "no_torso";
  return e;
}

struct Legs {
  int count = 0;
  double ratio = 0;     // mean thigh / shin
  double reach = 0;     // mean hip-to-ankle distance
  double knee_max = 0;  // largest knee angle, degrees (180 straight)
};

Legs LegsOf(const std::array<Point2, kKeypointCount>& p, const std::array<float, kKeypointCount>& sc) {
  Legs l;
  for (auto [hip, knee, ankle] : {std::array{kLeftHip, kLeftKnee, kLeftAnkle}, {kRightHip, kRightKnee, kRightAnkle}}) {
    if (!(sc[hip] >= 0.4f && sc[knee] >= 0.4f && sc[ankle] >= 0.4f)) continue;
    const double thigh = Dist(p[hip], p[knee]), shin = Dist(p[knee], p[ankle]);
    if (!(shin >= 1)) continue;
    double angle = 0;
    if (thigh > 0) {
      const double dot =
          (p[knee].x - p[hip].x) * (p[ankle].x - p[knee].x) + (p[knee].y - p[hip].y) * (p[ankle].y - p[knee].y);
      angle = 180 - std::acos(Clamp(dot / (thigh * shin), -1, 1)) / kRad;
    }
    ++l.count;
    l.ratio += thigh / shin;
    l.reach += Dist(p[hip], p[ankle]);
    l.knee_max = std::max(l.knee_max, angle);
  }
  if (l.count > 0) l.ratio /= l.count, l.reach /= l.count;
  return l;
}

// The first posture check that fails, or empty when the body is upright.
const char* PostureFault(const Estimate& e, const Legs& l, Point2 t, double S, double T) {
  const bool steep = e.deg >= 55;
  const double low = steep ? 0.4 : 0.6, min_leg_torso = steep ? 0.6 : 0.95;
  const double lean = std::atan2(std::fabs(t.x), t.y) / kRad;
  if (l.ratio < low) return "folded_legs";
  if (!steep && l.ratio > 1.8) return "folded_legs";
  if (!steep && l.knee_max < 150) return "bent_knees";
  if (T > 0.15 * S && (l.reach / T < min_leg_torso || l.reach / T > MaxLegTorso(e.deg))) return "bent_torso";
  if (e.deg < 45 && lean > 30) return "leaning";
  return "";
}

}  // namespace

double MaxLegTorso(double e) {
  if (e < 25) return 2;
  const double over = std::max(0.0, e - 45);
  return 1.75 + over * over / 650;
}

Estimate EstimateOf(const std::array<Point2, kKeypointCount>& p, const std::array<float, kKeypointCount>& sc) {
  // NaN scores fail the comparison and count as unseen.
  for (auto k : {kLeftShoulder, kRightShoulder, kLeftHip, kRightHip})
    if (!(sc[k] >= 0.3f)) return NoTorso();
  const Point2 s{p[kLeftShoulder].x - p[kRightShoulder].x, p[kLeftShoulder].y - p[kRightShoulder].y};
  const Point2 sc_mid = Mid(p[kLeftShoulder], p[kRightShoulder]), hc_mid = Mid(p[kLeftHip], p[kRightHip]);
  const Point2 t{hc_mid.x - sc_mid.x, hc_mid.y - sc_mid.y};
  const double S = std::hypot(s.x, s.y), T = std::hypot(t.x, t.y);
  if (!std::isfinite(S) || !std::isfinite(T) || S + T < 6) return NoTorso();

  const Point2 u = T > 0.15 * S ? Point2{t.x / T, t.y / T} : Point2{0, 1};
  const double a = std::fabs(u.y * s.x - u.x * s.y), b = std::fabs(u.x * s.x + u.y * s.y);
  const double n = std::sqrt(a * a + b * b + T * T);
  const double oa = a / n, ob = b / n, oc = T / n;

  std::array<double, kElevations> like{};
  const Grid& grid = Predictions();
  for (int block = 0; block < kBlocks; ++block) {
    const auto& row = grid[size_t(block)];
    std::array<Doubles4, kYaws * kRatios> terms;
    for (size_t j = 0; j < row.size(); ++j) {
      const Doubles4 da = oa - row[j].a, db = ob - row[j].b, dc = oc - row[j].c;
      terms[j] = -(da * da + db * db + dc * dc) * kInvNoise;
    }
    // The lanes side by side in memory (clang takes no address of a lane).
    ExpEach(std::span(reinterpret_cast<double*>(terms.data()), terms.size() * kLanes));
    Doubles4 sum{};
    for (size_t j = 0; j < row.size(); ++j) sum += row[j].weight * terms[j];
    for (int lane = 0; lane < kLanes && block * kLanes + lane < kElevations; ++lane) {
      like[size_t(block * kLanes + lane)] = sum[lane];
    }
  }
  double total = 0;
  for (double l : like) total += l;
  if (!(total > 0)) return NoTorso();

  Estimate e;
  e.valid = true;
  if (T > 0) e.shoulder_torso = float(std::min(20.0, S / T));
  double mean = 0;
  for (int k = 0; k < kElevations; ++k) mean += like[k] * 2 * k;
  mean /= total;
  double var = 0;
  for (int k = 0; k < kElevations; ++k) var += like[k] * (2 * k - mean) * (2 * k - mean);
  e.deg = float(mean);
  e.sd = float(std::sqrt(var / total));
  const double m = std::min(std::min(sc[kLeftShoulder], sc[kRightShoulder]), std::min(sc[kLeftHip], sc[kRightHip]));
  e.conf = float(Clamp((m - 0.3) / 0.3, 0.2, 1) * Clamp(1 - double(e.sd) / 30, 0.05, 1));

  const Legs l = LegsOf(p, sc);
  if (l.count == 0) {
    e.why = "no_legs";
    e.conf /= 2;
    return e;
  }
  e.legs = true;
  e.why = PostureFault(e, l, t, S, T);
  e.upright = e.why.empty();
  if (!e.upright) e.conf *= 0.3f;
  return e;
}

Estimate FromKeypoints(const Keypoints* kps) {
  if (kps == nullptr) return NoTorso();
  std::array<Point2, kKeypointCount> p;
  std::array<float, kKeypointCount> sc;
  for (size_t k = 0; k < kKeypointCount; ++k) p[k] = {(*kps)[k].x, (*kps)[k].y}, sc[k] = (*kps)[k].score;
  return EstimateOf(p, sc);
}

Estimate FromNorm(std::span<const Keypoint> kps, float box_w, float box_h) {
  if (kps.size() != kKeypointCount || !(box_w > 0) || !(box_h > 0)) return NoTorso();
  std::array<Point2, kKeypointCount> p;
  std::array<float, kKeypointCount> sc;
  for (size_t k = 0; k < kKeypointCount; ++k)
    p[k] = {double(kps[k].x) * box_w, double(kps[k].y) * box_h}, sc[k] = kps[k].score;
  return EstimateOf(p, sc);
}

}  // namespace tavrel::view
