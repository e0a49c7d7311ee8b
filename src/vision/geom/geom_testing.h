// Small builders and checks shared by the zone geometry tests.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vision/geom/error.h"
#include "vision/geom/line.h"
#include "vision/geom/shape.h"
#include "vision/geom/zone.h"

namespace tavrel::vision::geom::testing {

inline Shape Rect(double x, double y, double w, double h, double rotation = 0) {
  Shape s;
  s.type = kRect;
  s.x = x;
  s.y = y;
  s.w = w;
  s.h = h;
  s.rotation = rotation;
  return s;
}

inline Shape Ellipse(double cx, double cy, double rx, double ry, double rotation = 0) {
  Shape s;
  s.type = kEllipse;
  s.cx = cx;
  s.cy = cy;
  s.rx = rx;
  s.ry = ry;
  s.rotation = rotation;
  return s;
}

// A shape of this type with every number 0 but the rotation.
inline Shape Typed(std::string type, double rotation = 0) {
  Shape s;
  s.type = std::move(type);
  s.rotation = rotation;
  return s;
}

inline Zone ZoneOf(std::vector<Shape> include, std::vector<Shape> exclude = {}, double aspect = 0) {
  return Zone{std::move(include), std::move(exclude), aspect};
}

// The same values down to the bits of every number (-0 is not 0).
inline bool SameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
inline bool SameBits(const Shape& a, const Shape& b) {
  bool same = a.type == b.type && a.points.size() == b.points.size();
  for (double Shape::*f :
       {&Shape::x, &Shape::y, &Shape::w, &Shape::h, &Shape::cx, &Shape::cy, &Shape::rx, &Shape::ry, &Shape::rotation}) {
    same = same && SameBits(a.*f, b.*f);
  }
  for (size_t i = 0; same && i < a.points.size(); ++i) {
    same = SameBits(a.points[i].x, b.points[i].x) && SameBits(a.points[i].y, b.points[i].y);
  }
  return same;
}
inline bool SameBits(const std::vector<Shape>& a, const std::vector<Shape>& b) {
  bool same = a.size() == b.size();
  for (size_t i = 0; same && i < a.size(); ++i) same = SameBits(a[i], b[i]);
  return same;
}
inline bool SameBits(const Zone& a, const Zone& b) {
  return SameBits(a.include, b.include) && SameBits(a.exclude, b.exclude) && SameBits(a.aspect, b.aspect);
}

// The message of the geom::Error that f throws; "(no error)" when it
// throws none. Any other exception escapes and fails the test.
inline std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Msg();
  }
  return "(no error)";
}

}  // namespace tavrel::vision::geom::testing
