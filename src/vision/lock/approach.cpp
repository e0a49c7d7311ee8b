#include "vision/lock/approach.h"

#include <algorithm>
#include <cmath>

#include "vision/lock/proximity.h"

namespace tavrel::lock {
namespace {

constexpr Duration kPathSpan = std::chrono::seconds(4);
constexpr Duration kTrendSpan = std::chrono::milliseconds(1500);
constexpr Duration kMinTrendSpan = std::chrono::milliseconds(500);
constexpr size_t kMinTrendPoints = 3;
// Distances beyond this say nothing more about the approach.
constexpr double kMaxTrendDist = 50;
// Closing and ground speeds below this are standing, not walking up.
constexpr double kWalking = 0.3;
constexpr int kPredictSteps = 20;  // of 0.1 s: 2 s ahead
// An arrival predicted on this many frames over kHoldSpan is an approach.
constexpr int kHoldFrames = 3;
constexpr Duration kHoldSpan = std::chrono::milliseconds(250);
constexpr Duration kLinger = std::chrono::seconds(2);
constexpr double kTouching = 0.15;
constexpr Duration kSeenWithin = std::chrono::seconds(1);
constexpr Duration kReportSpan = std::chrono::seconds(3);

// Least-squares slope of ys against ts; nullopt when the times do not spread.
std::optional<double> Slope(const std::vector<double>& ts, const std::vector<double>& ys) {
  const double n = double(ts.size());
  double st = 0, sy = 0, stt = 0, sty = 0;
  for (size_t i = 0; i < ts.size(); ++i) {
    st += ts[i];
    sy += ys[i];
    stt += ts[i] * ts[i];
    sty += ts[i] * ys[i];
  }
  const double den = n * stt - st * st;
  if (!(den > 0)) return std::nullopt;
  return (n * sty - st * sy) / den;
}

}  // namespace

double Reach(const Lock& def) { return def.near_meters > 0 ? double(def.near_meters) : 0; }

double GuardRange(const Lock& def) {
  const double r = Reach(def);
  return std::max(2 * r, r + 1.5);
}

int64_t PrevAt(const PersonPath& p) {
  if (p.pts.empty()) return 0;
  return p.pts.size() < 2 ? p.pts.back().at_ms : p.pts[p.pts.size() - 2].at_ms;
}

Trend TrendOf(const PersonPath& p, int64_t now_ms) {
  size_t first = p.pts.size();
  while (first > 0 && Duration(now_ms - p.pts[first - 1].at_ms) <= kTrendSpan) --first;
  const size_t n = p.pts.size() - first;
  if (n < kMinTrendPoints || Duration(p.pts.back().at_ms - p.pts[first].at_ms) < kMinTrendSpan) return {};
  std::vector<double> ts, ds, xs, ys;
  for (size_t i = first; i < p.pts.size(); ++i) {
    const PathPoint& q = p.pts[i];
    ts.push_back(double(q.at_ms - p.pts[first].at_ms) / 1000);
    ds.push_back(std::min(q.dist, kMaxTrendDist));
    xs.push_back(q.foot_x);
    ys.push_back(q.foot_y);
  }
  const auto d = Slope(ts, ds), x = Slope(ts, xs), y = Slope(ts, ys);
  if (!d || !x || !y) return {};
  return {true, *x, *y, -*d};
}

std::optional<double> Predict(int64_t w, int64_t h, const Rect& person, const Rect& lock, double vx, double vy,
                              double range) {
  for (int k = 1; k <= kPredictSteps; ++k) {
    const double t = double(k) / 10;
    if (Proximity(w, h, Shifted(person, float(t * vx), float(t * vy)), lock) <= range) return t;
  }
  return std::nullopt;
}

std::optional<Event> Approach(LockState& s, const Track& t, const Rect& box, double dist, int64_t now_ms, int64_t w,
                              int64_t h) {
  const img::Point foot = Foot(t.box);
  // A foot that is not a place cannot be followed.
  if (!std::isfinite(foot.x) || !std::isfinite(foot.y)) return std::nullopt;
  const double W = double(std::max<int64_t>(w, 1)), H = double(std::max<int64_t>(h, 1));
  PersonPath& p = s.paths[t.id];
  p.pts.push_back({now_ms, float(foot.x), float(foot.y), dist, double(t.box.H()) * H / kPersonHeight});
  p.last_seen_ms = now_ms;
  const auto old = std::find_if(p.pts.begin(), p.pts.end(),
                                [&](const PathPoint& q) { return Duration(now_ms - q.at_ms) <= kPathSpan; });
  p.pts.erase(p.pts.begin(), old);
  if (p.pts.size() > kMaxPathPoints) p.pts.erase(p.pts.begin(), p.pts.end() - kMaxPathPoints);

  const Trend tr = TrendOf(p, now_ms);
  const double reach = Reach(s.def);
  p.speed = tr.ok ? tr.v : 0;
  p.eta = 0;
  std::optional<double> arrival;
  if (tr.ok) {
    const double gs = std::hypot(tr.vx * W, tr.vy * H) / std::max(p.pts.back().ppm, 1.0);
    if (dist > reach && tr.v >= kWalking && gs >= kWalking) {
      arrival = Predict(w, h, t.box, box, tr.vx, tr.vy, reach);
      if (arrival) p.eta = *arrival;
    }
  }
  if (arrival) {
    if (p.hold == 0) p.hold_since_ms = now_ms;
    ++p.hold;
  } else {
    p.hold = 0;
  }
  const double range = p.within ? reach + std::max(0.25, 0.25 * reach) : reach;
  p.within = dist <= range && s.def.near_meters > 0;
  p.near_for = p.within ? p.near_for + Duration(now_ms - PrevAt(p)) : Duration{0};
  if (dist <= kTouching) {
    p.state = "touching";
  } else if (p.within) {
    p.state = "near";
  } else if (arrival) {
    p.state = "approaching";
  } else if (tr.ok && tr.v <= -kWalking) {
    p.state = "leaving";
  } else {
    p.state = "around";
  }
  const auto touched = s.touched.find(t.id);
  if (!s.def.touched || p.warned || (touched != s.touched.end() && touched->second)) return std::nullopt;
  const bool arriving = p.hold >= kHoldFrames && Duration(now_ms - p.hold_since_ms) >= kHoldSpan;
  if (!arriving && !(p.within && p.near_for >= kLinger)) return std::nullopt;
  p.warned = true;
  return Event{.kind = EventKind::kApproaching,
               .lock_id = s.def.id,
               .track_id = t.id,
               .person_id = t.person_id,
               .at_ms = now_ms};
}

std::vector<PersonNear> Nearby(const LockState& s, int64_t now_ms) {
  const double range = GuardRange(s.def);
  std::vector<PersonNear> out;
  for (const auto& [id, p] : s.paths) {
    if (p.pts.empty() || Duration(now_ms - p.last_seen_ms) > kSeenWithin) continue;
    const double dist = p.pts.back().dist;
    if (!(dist <= range) && p.state != "approaching") continue;
    PersonNear n{s.def.id, id, p.state, Round1(dist), Round1(p.speed), Round1(p.eta), {}};
    size_t first = p.pts.size();
    while (first > 0 && Duration(now_ms - p.pts[first - 1].at_ms) <= kReportSpan) --first;
    const size_t count = p.pts.size() - first;
    const size_t k = std::max<size_t>(1, (count + kMaxReportedPoints - 1) / kMaxReportedPoints);
    for (size_t i = p.pts.size(); i > first; i -= std::min(k, i - first)) {
      n.path.emplace_back(p.pts[i - 1].foot_x, p.pts[i - 1].foot_y);
    }
    std::reverse(n.path.begin(), n.path.end());
    out.push_back(std::move(n));
  }
  return out;
}

double Round1(double x) {
  if (!std::isfinite(x)) return 99;
  return std::round(x * 10) / 10;
}

}  // namespace tavrel::lock
