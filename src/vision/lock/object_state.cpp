#include "vision/lock/object_state.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "vision/lock/descriptor.h"
#include "vision/lock/measure.h"

namespace tavrel::lock {
namespace {

// Jitter steers the limits only once this many samples are known.
constexpr size_t kMinEnvSamples = 20;
// Sizes within these factors of home's count as the same object.
constexpr float kSizeLo = 0.625f;
constexpr float kSizeHi = 1.6f;

}  // namespace

float ObjState::IdentityOf(bool night, const Signature& seen) const {
  const auto& same = sigs[night ? 1 : 0];
  if (!same.empty()) return BestMatch(same, seen, false);
  // The other lighting's colours mean nothing here; its gradients still do.
  return BestMatch(sigs[night ? 0 : 1], seen, true);
}

ObjState NewObjState(const Rect& home) {
  ObjState o;
  o.home = home;
  o.home_set = true;
  // Room for what learning keeps, taken once: frames then add to it
  // without allocating (the jitter lists take one more before the oldest
  // goes).
  for (auto& sigs : o.sigs) sigs.reserve(kMaxSignatures);
  o.env_iou.reserve(kMaxEnvSamples + 1);
  o.env_meter.reserve(kMaxEnvSamples + 1);
  return o;
}

float Quantile(std::span<const float> values, double q) {
  // Each thread keeps its sorting buffer: limits are read every frame.
  thread_local std::vector<float> v;
  v.assign(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  const size_t i = std::min(size_t(q * double(v.size())), v.size() - 1);
  return v[i];
}

Rect MedianRect(std::span<const Rect> boxes) {
  // Each thread keeps the lists of coordinates.
  thread_local std::array<std::vector<float>, 4> c;
  for (auto& v : c) v.clear();
  for (const Rect& b : boxes) {
    c[0].push_back(b.x0);
    c[1].push_back(b.y0);
    c[2].push_back(b.x1);
    c[3].push_back(b.y1);
  }
  return {Quantile(c[0], 0.5), Quantile(c[1], 0.5), Quantile(c[2], 0.5), Quantile(c[3], 0.5)};
}

float IouLimit(Sensitivity s) {
  switch (s) {
    case Sensitivity::kLow: return 0.5f;
    case Sensitivity::kHigh: return 0.8f;
    case Sensitivity::kMedium: break;
  }
  return 0.7f;
}

Limits LimitsOf(const ObjState& obj, Sensitivity s) {
  Limits l{IouLimit(s), MinMovedMeters(s)};
  if (obj.env_iou.size() < kMinEnvSamples) return l;
  // A jittery scene only ever relaxes the limits.
  l.iou = std::min(l.iou, Quantile(obj.env_iou, 0.05) - 0.1f);
  l.meters = std::max(l.meters, 2 * double(Quantile(obj.env_meter, 0.95)));
  return l;
}

Displacement DisplacementOf(std::string_view cls, int64_t w, int64_t h, const Rect& home, const Rect& seen) {
  const double W = double(w), H = double(h);
  const img::Point hc = home.Center(), sc = seen.Center();
  const double d0 = std::hypot((sc.x - hc.x) * W, double(seen.y1 - home.y1) * H);
  const double ax = double(seen.x0 - home.x0) * W, bx = double(seen.x1 - home.x1) * W;
  const double ay = double(seen.y0 - home.y0) * H, by = double(seen.y1 - home.y1) * H;
  const double dc = (std::hypot(ax, ay) + std::hypot(bx, ay) + std::hypot(ax, by) + std::hypot(bx, by)) / 4;
  const double d = std::max(d0, dc);
  Displacement out;
  out.frac = float(d / std::max(std::hypot(double(home.W()) * W, double(home.H()) * H), 1.0));
  const double t = ClassHeight(cls);
  const double hp = double(home.H()) * H;
  if (t > 0 && hp > 0) out.meters = d / (hp / t);
  return out;
}

bool Displaced(const ObjState& obj, const Lock& def, float iou, float frac, double meters) {
  const Limits l = LimitsOf(obj, def.sensitivity);
  if (iou >= l.iou) return false;
  if (ClassHeight(def.cls) != 0) return meters >= l.meters;
  return frac > ThresholdsOf(def.sensitivity).disp;
}

bool SizeLike(const Rect& seen, const Rect& home) {
  const float rw = seen.W() / std::max(home.W(), 0.000001f);
  const float rh = seen.H() / std::max(home.H(), 0.000001f);
  return kSizeLo < rw && rw < kSizeHi && kSizeLo < rh && rh < kSizeHi;
}

}  // namespace tavrel::lock
