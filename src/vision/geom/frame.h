// A rectangle or ellipse in its own frame, shared by its bounds, its outline
// and its compiled form so the three always agree.
#pragma once

#include "vision/geom/shape.h"

namespace tavrel::vision::geom {

// Degrees to radians, as every rotation here is turned.
double Radians(double degrees);

// Centre, half extents a and b in picture-height units (rect: aspect*w/2 and
// h/2; ellipse: aspect*rx and ry) and the rotation's cosine and sine.
struct Frame {
  Point center;
  double aspect = 0;
  double a = 0;
  double b = 0;
  double cos = 1;
  double sin = 0;
};

// aspect must already be resolved (never 0); the shape is a rect or ellipse.
Frame FrameOf(const Shape& shape, double aspect);

// Where the point (p, q) of the shape's own frame lands in the picture.
Point ToPicture(const Frame& f, double p, double q);

}  // namespace tavrel::vision::geom
