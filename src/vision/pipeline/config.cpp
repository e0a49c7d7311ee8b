#include "vision/pipeline/config.h"

#include <algorithm>
#include <cmath>

namespace tavrel::vision::pipeline {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

template <typename T>
void IfNotPositive(T& v, T def) {
  if (!(v > T{})) v = def;
}
// Rates go to the decoder as integers: an infinite one is no setting.
void IfNotPositiveOrFinite(double& v, double def) {
  if (!(v > 0) || !std::isfinite(v)) v = def;
}
template <typename T>
void IfZero(T& v, T def) {
  if (v == T{}) v = def;
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.faces) {
    face::Thresholds t = c.faces->thresholds();
    IfZero(c.identify.face_match, t.match);
    IfZero(c.identify.face_match_masked, t.match_masked);
    IfZero(c.identify.face_reject, t.reject);
    if (c.identify.masked_variant.empty()) c.identify.masked_variant = t.masked_variant;
  }
  IfZero(c.person_score, 0.7f);
  IfZero(c.person_body, 0.35f);
  IfNotPositiveOrFinite(c.awake_fps, 5.0);
  IfNotPositiveOrFinite(c.focus_fps, 10.0);
  IfNotPositiveOrFinite(c.guard_fps, 20.0);
  IfNotPositiveOrFinite(c.degraded_fps, 3.0);
  IfNotPositive(c.idle_after, Nanos(seconds(10)));
  IfNotPositive(c.face_rate, 2.0);
  IfZero(c.max_face_runs, 16.0);
  IfNotPositive(c.budgets.motion, Nanos(milliseconds(5)));
  IfNotPositive(c.budgets.detect, Nanos(milliseconds(200)));
  IfNotPositive(c.budgets.face, Nanos(milliseconds(100)));
  IfNotPositive(c.budgets.timeout, Nanos(seconds(2)));
  IfNotPositive(c.pose_rate, 5.0);
  IfZero(c.look_pose_rate, 5.0);
  IfNotPositive(c.max_look_runs, 8.0);
  IfNotPositive(c.min_person_score, 0.6f);
  IfZero(c.track.new_track_thresh, c.min_person_score);
  IfZero(c.track.max_lost, milliseconds(seconds(4)));
  IfZero(c.track.reacquire, 1.5f);
  if (!c.logf) c.logf = [](const std::string&) {};
  IfNotPositive(c.trace_slow, Nanos(milliseconds(250)));
  if (c.clock == nullptr) c.clock = &base::SystemClock();
  if (!c.decoders) c.decoders = NewFFmpegSource;
  return c;
}

motion::Config ScaledMotion(const motion::Config& base, double sensitivity) {
  motion::Config m = base;
  // A NaN or infinite sensitivity is no wish: the configured settings hold.
  if (!std::isfinite(sensitivity) || !(sensitivity > 0) || sensitivity == 0.5) return m;
  double f = 1.5 - std::min(sensitivity, 1.0);
  double threshold = (m.threshold == 0 ? 18.0 : double(m.threshold)) * f;
  // Clamped before the cast, so the integer conversion is always defined.
  m.threshold = static_cast<uint8_t>(std::clamp(threshold, 4.0, 60.0));
  m.min_area_frac = (m.min_area_frac == 0 ? 0.002 : m.min_area_frac) * f;
  return m;
}

}  // namespace tavrel::vision::pipeline
