#include "vision/geom/outline.h"

#include <algorithm>
#include <cmath>

#include "vision/geom/zone.h"

namespace tavrel::vision::geom {
namespace {

// How far two outlines may differ per coordinate and still be the same: the
// app sends back what it was given, after its own float rounding.
constexpr double kSameOutline = 0.0001;

double Cross(const Point& o, const Point& a, const Point& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// One Sutherland-Hodgman pass: keep what `inside` accepts, with the
// crossing at `t_of` (the fraction along an edge where it meets the line).
template <typename Inside, typename Fraction>
std::vector<Point> ClipAgainst(const std::vector<Point>& in, Inside inside, Fraction t_of) {
  std::vector<Point> out;
  if (in.empty()) return out;
  Point prev = in.back();
  for (const Point& cur : in) {
    auto cross_at = [&] {
      double t = t_of(prev, cur);
      return Point{prev.x + t * (cur.x - prev.x), prev.y + t * (cur.y - prev.y)};
    };
    if (inside(cur)) {
      if (!inside(prev)) out.push_back(cross_at());
      out.push_back(cur);
    } else if (inside(prev)) {
      out.push_back(cross_at());
    }
    prev = cur;
  }
  return out;
}

std::vector<Point> RoundAndTrim(const std::vector<Point>& pts) {
  std::vector<Point> out;
  out.reserve(pts.size());
  for (const Point& p : pts) {
    Point r{RoundMicro(p.x), RoundMicro(p.y)};
    if (out.empty() || !(out.back() == r)) out.push_back(r);
  }
  if (out.size() >= 2 && out.back() == out.front()) out.pop_back();
  return out;
}

}  // namespace

bool SameOutline(const std::vector<Point>& a, const std::vector<Point>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(std::abs(a[i].x - b[i].x) <= kSameOutline && std::abs(a[i].y - b[i].y) <= kSameOutline)) return false;
  }
  return true;
}

std::vector<Point> ConvexHull(std::vector<Point> pts) {
  std::sort(pts.begin(), pts.end(),
            [](const Point& p, const Point& q) { return p.x < q.x || (p.x == q.x && p.y < q.y); });
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  if (pts.size() < 3) return pts;
  std::vector<Point> hull;
  hull.reserve(pts.size() + 1);
  auto add = [&hull](const Point& p, size_t floor) {
    while (hull.size() > floor && Cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
    hull.push_back(p);
  };
  for (const Point& p : pts) add(p, 1);
  size_t lower = hull.size();
  for (size_t i = pts.size() - 1; i-- > 0;) add(pts[i], lower);
  hull.pop_back();  // the first point again
  return hull;
}

std::vector<Point> ClipUnit(std::vector<Point> pts) {
  auto x_at = [](double v) { return [v](const Point& a, const Point& b) { return (v - a.x) / (b.x - a.x); }; };
  auto y_at = [](double v) { return [v](const Point& a, const Point& b) { return (v - a.y) / (b.y - a.y); }; };
  pts = ClipAgainst(
      pts, [](const Point& p) { return p.x >= 0; }, x_at(0));
  if (!pts.empty())
    pts = ClipAgainst(
        pts, [](const Point& p) { return p.x <= 1; }, x_at(1));
  if (!pts.empty())
    pts = ClipAgainst(
        pts, [](const Point& p) { return p.y >= 0; }, y_at(0));
  if (!pts.empty())
    pts = ClipAgainst(
        pts, [](const Point& p) { return p.y <= 1; }, y_at(1));
  for (Point& p : pts) {
    p.x = std::clamp(p.x, 0.0, 1.0);
    p.y = std::clamp(p.y, 0.0, 1.0);
  }
  return pts;
}

double RoundMicro(double v) { return std::round(v * 1e6) / 1e6; }

std::vector<Point> Zone::Outline() const {
  if (include.size() == 1 && include[0].type == kPolygon) {
    std::vector<Point> out = include[0].points;
    for (Point& p : out) p = {RoundMicro(p.x), RoundMicro(p.y)};
    return out;
  }
  std::vector<Point> gathered;
  for (const Shape& s : include) {
    auto pts = s.Outline(static_cast<int>(kOutlinePoints), aspect);
    gathered.insert(gathered.end(), pts.begin(), pts.end());
  }
  std::vector<Point> pts = ClipUnit(ConvexHull(std::move(gathered)));
  if (pts.size() > kOutlinePoints) {
    std::vector<Point> kept;
    kept.reserve(kOutlinePoints);
    for (size_t i = 0; i < kOutlinePoints; ++i) kept.push_back(pts[pts.size() * i / kOutlinePoints]);
    pts = std::move(kept);
  }
  return RoundAndTrim(pts);
}

}  // namespace tavrel::vision::geom
