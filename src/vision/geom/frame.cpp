#include "vision/geom/frame.h"

#include <cmath>
#include <numbers>

namespace tavrel::vision::geom {

double Radians(double degrees) { return degrees * std::numbers::pi / 180; }

Frame FrameOf(const Shape& shape, double aspect) {
  Frame f;
  f.center = shape.Center();
  f.aspect = aspect;
  if (shape.type == kRect) {
    f.a = aspect * shape.w / 2;
    f.b = shape.h / 2;
  } else {
    f.a = aspect * shape.rx;
    f.b = shape.ry;
  }
  double r = Radians(shape.rotation);
  f.cos = std::cos(r);
  f.sin = std::sin(r);
  return f;
}

Point ToPicture(const Frame& f, double p, double q) {
  return {f.center.x + (p * f.cos - q * f.sin) / f.aspect, f.center.y + p * f.sin + q * f.cos};
}

}  // namespace tavrel::vision::geom
