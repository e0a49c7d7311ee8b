// Zones: include shapes minus exclude shapes, at the camera's aspect.
//
// A point is in the zone when it lies in at least one include shape and in
// no exclude shape. Zones are plain values and every function here is pure;
// to test many points, Compile once and share the Region (vision/geom/region.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "vision/geom/shape.h"

namespace tavrel::vision::geom {

class Region;

// Limits a zone's shapes are checked against.
inline constexpr size_t kMaxIncludeShapes = 8;
inline constexpr size_t kMaxExcludeShapes = 8;
inline constexpr double kIncludeLeastArea = 0.01;
inline constexpr double kExcludeLeastArea = 0.001;
inline constexpr double kMinAspect = 0.25;
inline constexpr double kMaxAspect = 4;

struct Zone {
  std::vector<Shape> include;
  std::vector<Shape> exclude;
  // Picture width / height; 0 = none given (16:9).
  double aspect = 0;

  bool operator==(const Zone&) const = default;

  double AspectOr() const { return AspectOrDefault(aspect); }
  // Exactly one include shape, a polygon, and no exclude shapes.
  bool IsPolygon() const;

  // Throws geom::Error with the first rule broken: the aspect, the shape
  // counts, then each include shape ("include[i]: …", least area 1 %), then
  // each exclude shape ("exclude[i]: …", least area 0.1 %).
  void Validate() const;

  // The union of the include shapes' bounds at the zone's aspect, clamped to
  // the picture; (0, 0, 0, 0) without include shapes.
  Box Bounds() const;
  // The one polygon under which the zone is drawn (at most 32 points, six
  // decimals, within the picture): a lone include polygon as drawn,
  // otherwise the convex hull of the include shapes clipped to the picture.
  std::vector<Point> Outline() const;
  // The compiled zone, immutable and safe to share between threads. Never
  // throws for a zone that passed Validate; shapes it cannot use contain
  // nothing.
  std::shared_ptr<const Region> Compile() const;

  // {"include":[…],"exclude":[…],"aspect":…}, each left out when empty or
  // 0; shapes in their own JSON form. Throws geom::Error for a shape that
  // cannot be written or an aspect that is not finite.
  std::string ToJson() const;
  // Reads that form strictly (unknown keys refused, null taken as absent); a
  // shape's failure is thrown as it stands, a fault of the zone's own form
  // as a geom::Error in the JSON reader's words ("json: unknown field …").
  static Zone Parse(std::string_view text);
  // The same on a value already parsed (a member of a larger body).
  static Zone FromJson(const json::Json& value);
};

// A zone whose only include shape is the polygon of these points, aspect 0.
Zone PolygonZone(std::vector<Point> points);

}  // namespace tavrel::vision::geom
