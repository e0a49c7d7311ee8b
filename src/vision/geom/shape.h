// Zone shapes: rectangles, ellipses and polygons in picture fractions.
//
// Coordinates are fractions of the camera picture: x from the left edge, y
// from the top edge, so the picture is [0, 1] x [0, 1] with y growing
// downwards. Rectangles and ellipses turn about their centre by `rotation`
// degrees (positive from +x towards +y, clockwise on the screen) in true
// picture proportions: horizontal sizes are multiplied by the aspect (width
// / height), the shape is turned, and horizontal offsets divided by the
// aspect again. An aspect of 0 stands for 16:9.
//
// Shapes are plain values; every function here is pure and may be called
// from any thread. Failures throw geom::Error (vision/geom/error.h) whose
// Msg() is the text shown to the user.
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace tavrel::vision::geom {

// 16/9 in double precision (1.7777777777777777): the aspect of a zone that
// names none.
inline constexpr double kDefaultAspect = 16.0 / 9.0;

// The aspect itself, or kDefaultAspect for 0.
inline double AspectOrDefault(double aspect) { return aspect == 0 ? kDefaultAspect : aspect; }

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

inline bool IsFinite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Left, top, right, bottom.
struct Box {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
  bool operator==(const Box&) const = default;
};

inline constexpr std::string_view kRect = "rect";
inline constexpr std::string_view kEllipse = "ellipse";
inline constexpr std::string_view kPolygon = "polygon";

// type "rect" uses x, y (top-left of the unrotated rectangle), w, h and
// rotation; "ellipse" uses cx, cy, rx (fraction of the width), ry (of the
// height) and rotation; "polygon" uses points (the last joins the first) and
// never turns.
struct Shape {
  std::string type;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  double cx = 0;
  double cy = 0;
  double rx = 0;
  double ry = 0;
  double rotation = 0;
  std::vector<Point> points;

  bool operator==(const Shape&) const = default;

  // All nine numbers x ... rotation finite, also those the type does not use.
  bool NumbersFinite() const;
  // rect: its centre; ellipse: (cx, cy); anything else: the centre of its
  // Bounds at 16:9.
  Point Center() const;
  // Fraction of the picture covered, aspect left out: w*h, pi*rx*ry, the
  // polygon's absolute shoelace area; 0 for any other type.
  double Area() const;
  // The box around the shape at this aspect (0 = 16:9), not clamped to the
  // picture; a polygon without points gives (0, 0, 0, 0).
  Box Bounds(double aspect) const;
  // rect: its four corners from the unrotated top-left clockwise, turned;
  // ellipse: max(count, 8) points from the right end of the unrotated
  // ellipse towards +y; polygon: its points; anything else: none.
  std::vector<Point> Outline(int count, double aspect) const;

  // Throws geom::Error with the first rule broken; rules checked in this
  // order, also on numbers the type does not use. least_area is a fraction
  // of the picture (0.01 for a zone's include shapes).
  void Validate(double aspect, double least_area) const;

  // The strict JSON form: "type" first, then the type's keys (numbers as
  // FormatG writes them), then "rotation" when not 0; polygon points as the
  // JSON writer writes them; no spaces. Throws geom::Error when any of the
  // nine numbers or a point is not finite, or the type is unknown; out is
  // then left as it was.
  std::string ToJson() const;
  void AppendJson(std::string& out) const;
  // Reads the strict JSON form, rules in order, and throws geom::Error with
  // the first one broken; a shape is returned whole or not at all, so
  // `s = Shape::Parse(text)` leaves s untouched on failure. Text that is not
  // JSON at all fails with the JSON reader's message. A number too large for
  // a double fails as "%s of a %s is a number". With a key given twice the
  // last value counts. "-0" reads as 0 (the JSON reader takes it for an
  // integer), "-0.0" as -0.
  static Shape Parse(std::string_view text);
  // The same on a value already parsed (a member of a larger body).
  static Shape FromJson(const json::Json& value);
};

// A polygon shape holding a copy of the points.
Shape Polygon(std::vector<Point> points);

// A JSON array of [x, y] arrays, each exactly two numbers that fit a double;
// throws geom::Error "points are [[x, y], …]" when the value (null included)
// or an element is not an array, "a point is [x, y]" when an element is not
// two numbers (null, text, a number too large). An empty array gives none.
std::vector<Point> DecodePoints(std::string_view text);
std::vector<Point> PointsFromJson(const json::Json& value);

}  // namespace tavrel::vision::geom
