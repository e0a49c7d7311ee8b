// Small builders and checks shared by the zone geometry tests.
#pragma once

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
