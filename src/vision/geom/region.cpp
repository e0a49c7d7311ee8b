#include "vision/geom/region.h"

#include <cmath>

#include "vision/geom/frame.h"

namespace tavrel::vision::geom {
namespace {

// Boxes and rect sides are widened by this much so that points computed on
// an edge (outline corners, rounded coordinates) still count as inside.
constexpr double kWiden = 1e-12;
// The ellipse's own tolerance on its normalised radius.
constexpr double kEllipseLimit = 1.000000000001;

Box Widen(const Box& b) { return {b.x0 - kWiden, b.y0 - kWiden, b.x1 + kWiden, b.y1 + kWiden}; }

// Written as a conjunction so that NaN is outside; evaluated whole (no
// short cut) so that random points cost one branch, not four.
bool InBox(const Box& b, double x, double y) { return (x >= b.x0) & (x <= b.x1) & (y >= b.y0) & (y <= b.y1); }

}  // namespace

std::shared_ptr<const Region> Zone::Compile() const {
  std::shared_ptr<Region> r(new Region);
  r->bounds_ = Bounds();
  r->reject_ = Widen(r->bounds_);
  r->zone_ = *this;
  double shape_aspect = AspectOr();
  for (const Shape& s : include) r->include_.push_back(Region::CompileShape(s, shape_aspect));
  for (const Shape& s : exclude) r->exclude_.push_back(Region::CompileShape(s, shape_aspect));
  return r;
}

Region::Compiled Region::CompileShape(const Shape& shape, double aspect) {
  Compiled c;
  if (shape.type == kPolygon) {
    if (shape.points.size() < 3) return c;
    c.kind = Kind::kPolygon;
    c.box = shape.Bounds(aspect);
    c.polygon = BandedPolygon(shape.points);
    return c;
  }
  if (shape.type != kRect && shape.type != kEllipse) return c;
  Frame f = FrameOf(shape, aspect);
  c.box = Widen(shape.Bounds(aspect));
  c.cx = f.center.x;
  c.cy = f.center.y;
  c.aspect = aspect;
  c.cos = f.cos;
  c.sin = f.sin;
  if (shape.type == kRect) {
    c.kind = Kind::kRect;
    c.a = f.a;
    c.b = f.b;
  } else {
    c.kind = Kind::kEllipse;
    c.a = 1 / (f.a * f.a);
    c.b = 1 / (f.b * f.b);
  }
  return c;
}

bool Region::Compiled::Contains(double x, double y) const noexcept {
  if (kind == Kind::kNone || !InBox(box, x, y)) return false;
  if (kind == Kind::kPolygon) return polygon.Contains(x, y);
  double dx = (x - cx) * aspect;
  double dy = y - cy;
  double u = cos * dx + sin * dy;
  double w = cos * dy - sin * dx;
  if (kind == Kind::kRect) return std::abs(u) <= a + kWiden && std::abs(w) <= b + kWiden;
  return u * u * a + w * w * b <= kEllipseLimit;
}

bool Region::Contains(double x, double y) const noexcept {
  if (!InBox(reject_, x, y)) return false;
  return InShapes(x, y);
}

bool Region::InShapes(double x, double y) const noexcept {
  bool in = false;
  for (const Compiled& s : include_) {
    if (s.Contains(x, y)) {
      in = true;
      break;
    }
  }
  if (!in) return false;
  for (const Compiled& s : exclude_) {
    if (s.Contains(x, y)) return false;
  }
  return true;
}

bool Contains(const Region* region, double x, double y) noexcept { return region != nullptr && region->Contains(x, y); }

Box BoundsOf(const Region* region) { return region == nullptr ? Box{} : region->bounds(); }

Zone ZoneOf(const Region* region) { return region == nullptr ? Zone{} : region->zone(); }

}  // namespace tavrel::vision::geom
