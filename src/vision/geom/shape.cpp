#include "vision/geom/shape.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vision/geom/error.h"
#include "vision/geom/frame.h"
#include "vision/geom/number.h"
#include "vision/geom/polygon.h"

namespace tavrel::vision::geom {
namespace {

// How far a rect or ellipse may reach beyond the picture's edges.
constexpr double kStickOut = 0.25;
constexpr size_t kMinPolygonPoints = 3;
constexpr size_t kMaxPolygonPoints = 32;

bool InUnit(double v) { return v >= 0 && v <= 1; }

[[noreturn]] void Fail(std::string msg) { throw Error(msg); }

void ValidateRectOrEllipse(const Shape& s, double aspect) {
  const std::string& t = s.type;
  if (!s.NumbersFinite()) Fail("a " + t + " has finite numbers only");
  if (t == kRect && !(s.w > 0 && s.h > 0)) Fail("a rect has w and h above 0");
  if (t == kEllipse && !(s.rx > 0 && s.ry > 0)) Fail("an ellipse has rx and ry above 0");
  if (std::abs(s.rotation) > 360) Fail("rotation is -360 to 360 degrees");
  Point c = s.Center();
  if (!InUnit(c.x) || !InUnit(c.y)) Fail("a " + t + " has its centre within the picture (0..1)");
  Box b = s.Bounds(aspect);
  if (b.x0 < -kStickOut || b.y0 < -kStickOut || b.x1 > 1 + kStickOut || b.y1 > 1 + kStickOut) {
    Fail("a " + t + " may stick out of the picture by at most " + FormatG(kStickOut));
  }
}

void ValidatePolygon(const Shape& s) {
  const auto& pts = s.points;
  // The count comes first: the self-intersection walk below is quadratic.
  if (pts.size() < kMinPolygonPoints || pts.size() > kMaxPolygonPoints) {
    Fail("a polygon has " + std::to_string(kMinPolygonPoints) + " to " + std::to_string(kMaxPolygonPoints) + " points");
  }
  for (const Point& p : pts) {
    if (!IsFinite(p)) Fail(kMsgPolygonNotFinite);
  }
  for (const Point& p : pts) {
    if (!InUnit(p.x) || !InUnit(p.y)) Fail("polygon points are within the picture (0..1)");
  }
  if (SelfIntersects(pts)) Fail("a polygon must not cross or touch itself");
}

}  // namespace

bool Shape::NumbersFinite() const {
  for (double v : {x, y, w, h, cx, cy, rx, ry, rotation}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

Point Shape::Center() const {
  if (type == kRect) return {x + w / 2, y + h / 2};
  if (type == kEllipse) return {cx, cy};
  Box b = Bounds(kDefaultAspect);
  return {(b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2};
}

double Shape::Area() const {
  if (type == kRect) return w * h;
  if (type == kEllipse) return std::numbers::pi * rx * ry;
  if (type != kPolygon) return 0;
  double sum = 0;
  size_t n = points.size();
  for (size_t i = 0; i < n; ++i) {
    const Point& p = points[i];
    const Point& q = points[(i + 1) % n];
    sum += p.x * q.y - q.x * p.y;
  }
  return std::abs(sum) / 2;
}

Box Shape::Bounds(double aspect) const {
  if (type == kRect || type == kEllipse) {
    Frame f = FrameOf(*this, AspectOrDefault(aspect));
    double h, v;
    if (type == kRect) {
      h = std::abs(f.cos * f.a) + std::abs(f.sin * f.b);
      v = std::abs(f.sin * f.a) + std::abs(f.cos * f.b);
    } else {
      h = std::hypot(f.cos * f.a, f.sin * f.b);
      v = std::hypot(f.sin * f.a, f.cos * f.b);
    }
    h /= f.aspect;
    return {f.center.x - h, f.center.y - v, f.center.x + h, f.center.y + v};
  }
  if (points.empty()) return {};
  Box b{points[0].x, points[0].y, points[0].x, points[0].y};
  for (const Point& p : points) {
    b.x0 = std::min(b.x0, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x);
    b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

std::vector<Point> Shape::Outline(int count, double aspect) const {
  if (type == kPolygon) return points;
  if (type != kRect && type != kEllipse) return {};
  Frame f = FrameOf(*this, AspectOrDefault(aspect));
  if (type == kRect) {
    return {ToPicture(f, -f.a, -f.b), ToPicture(f, f.a, -f.b), ToPicture(f, f.a, f.b), ToPicture(f, -f.a, f.b)};
  }
  int n = std::max(count, 8);
  std::vector<Point> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    double t = 2 * std::numbers::pi * i / n;
    out.push_back(ToPicture(f, f.a * std::cos(t), f.b * std::sin(t)));
  }
  return out;
}

void Shape::Validate(double aspect, double least_area) const {
  if (type == kRect || type == kEllipse) {
    ValidateRectOrEllipse(*this, aspect);
  } else if (type == kPolygon) {
    ValidatePolygon(*this);
  } else {
    Fail(kMsgNotAShapeType);
  }
  if (Area() < least_area) {
    Fail("a " + type + " covers at least " + FormatG(least_area * 100) + " % of the picture");
  }
}

Shape Polygon(std::vector<Point> points) {
  Shape s;
  s.type = kPolygon;
  s.points = std::move(points);
  return s;
}

}  // namespace tavrel::vision::geom
