#include "vision/face/quality.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel::vision::face {

namespace {

// YuNet attaches no calibration; these fit its landmarks.
constexpr PoseCal kDefaultPose{0.49, 150};
constexpr double kDegrees = 180 / std::numbers::pi;
// The central window of the aligned crop: rows 20..99, columns 20..91.
constexpr int64_t kTop = 20, kBottom = 100, kLeft = 20, kRight = 92;

struct Window {
  double brightness = 0, clipped = 0, colour = 0, sharpness = 0;
};

Window Measure(const img::RGB& crop) {
  Window w;
  if (crop.w() < kRight + 1 || crop.h() < kBottom + 1) return w;
  const base::Bytes y = crop.Luma();
  const uint8_t* px = crop.pix().data();
  const int64_t stride = crop.w();
  int64_t sum = 0, bright = 0;
  double colour = 0, lsum = 0, lsq = 0;
  for (int64_t r = kTop; r < kBottom; ++r) {
    for (int64_t c = kLeft; c < kRight; ++c) {
      const int64_t i = r * stride + c;
      sum += y[i];
      bright += y[i] >= 250;
      const uint8_t* p = px + 3 * i;
      const int mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
      if (mx > 0) colour += double(mx - mn) / mx;
      const double l = 4.0 * y[i] - y[i - 1] - y[i + 1] - y[i - stride] - y[i + stride];
      lsum += l;
      lsq += l * l;
    }
  }
  const double n = double((kBottom - kTop) * (kRight - kLeft));
  w.brightness = double(sum) / n;
  w.clipped = double(bright) / n;
  w.colour = colour / n;
  const double mean = lsum / n;
  w.sharpness = lsq / n - mean * mean;
  return w;
}

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

PoseAngles EstimatePose(const Detection& d) {
  const PoseCal cal = d.pose ? *d.pose : kDefaultPose;
  const auto& p = d.points.p;
  const double ex = p[1].x - p[0].x, ey = p[1].y - p[0].y;
  const double len = std::hypot(ex, ey);
  if (len == 0) return {90, 0};
  const double ux = ex / len, uy = ey / len;
  const double px = -uy, py = ux;
  const double mx = (p[0].x + p[1].x) / 2, my = (p[0].y + p[1].y) / 2;
  const double Mx = (p[3].x + p[4].x) / 2 - mx, My = (p[3].y + p[4].y) / 2 - my;
  const double Nx = p[2].x - mx, Ny = p[2].y - my;
  const double w = Mx * px + My * py;
  // Written so that NaN also gives the turned-away answer.
  if (!(w > 0)) return {90, 0};
  const double side = ((Nx * ux + Ny * uy) - 0.5 * (Mx * ux + My * uy)) / w / 0.42;
  PoseAngles a;
  a.yaw = std::asin(std::clamp(side, -1.0, 1.0)) * kDegrees;
  a.pitch = ((Nx * px + Ny * py) / w - cal.ratio0) * cal.gain;
  return a;
}

std::string PoseLabel(double yaw, double pitch) {
  const double a = std::abs(yaw), b = std::abs(pitch);
  if (a <= 15 && b <= 12) return "front";
  if (a / 15 >= b / 12) return yaw > 0 ? "left" : "right";
  return pitch > 0 ? "down" : "up";
}

float FrontalEyeDistance(float eye_distance, float yaw) {
  const double deg = std::min(std::abs(double(yaw)), 45.0);
  return float(double(eye_distance) / std::cos(deg / kDegrees));
}

Quality Assess(const img::RGB& crop, const QualityLimits& limits, const Detection& d) {
  Quality q;
  q.eye_distance = d.points.EyeDistance();
  const PoseAngles a = EstimatePose(d);
  q.yaw = float(a.yaw);
  q.pitch = float(a.pitch);
  q.pose = PoseLabel(a.yaw, a.pitch);
  const Window w = Measure(crop);
  q.brightness = float(w.brightness);
  q.clipped = float(w.clipped);
  q.sharpness = float(w.sharpness);
  q.lighting = w.colour < 0.04 ? "infrared" : q.brightness < 85 ? "dim" : "day";

  float tested = q.eye_distance;
  if (limits.turned_eyes && q.eye_distance >= 20) tested = FrontalEyeDistance(q.eye_distance, q.yaw);
  if (tested < limits.min_eye_distance) {
    q.reason = "too_small";
  } else if (std::abs(q.yaw) > limits.max_yaw || std::abs(q.pitch) > limits.max_pitch) {
    q.reason = "extreme_pose";
  } else if (q.brightness < limits.min_brightness) {
    q.reason = "too_dark";
  } else if (q.clipped > limits.max_clipped) {
    q.reason = "overexposed";
  } else if (q.sharpness < limits.min_sharpness) {
    q.reason = "too_blurry";
  }
  const double product = Clamp01(q.eye_distance / 60.0) * Clamp01(q.sharpness / 250.0) *
                         Clamp01(1 - std::abs(q.yaw) / 60.0) * Clamp01(1 - std::abs(q.pitch) / 45.0) *
                         Clamp01(1 - 2.0 * q.clipped) * Clamp01(q.brightness / 90.0);
  q.score = float(std::sqrt(product));
  return q;
}

img::Rect HeadRegion(img::Rect p) {
  const float w = p.x1 - p.x0, h = p.y1 - p.y0;
  return {p.x0 - 0.1f * w, p.y0 - 0.05f * h, p.x1 + 0.1f * w, p.y0 + std::min(h, std::max(0.5f * h, w))};
}

bool InHeadRegion(const std::vector<img::Rect>& persons, img::Rect face) {
  const float cx = (face.x0 + face.x1) / 2, cy = (face.y0 + face.y1) / 2;
  return std::any_of(persons.begin(), persons.end(), [&](img::Rect p) {
    const img::Rect r = HeadRegion(p);
    return cx >= r.x0 && cy >= r.y0 && cx < r.x1 && cy < r.y1;
  });
}

}  // namespace tavrel::vision::face
