// A compiled zone: the fast answer to "is this point in the zone?".
//
// Built only by Zone::Compile and never changed afterwards, so one region is
// shared read-only by any number of tasks (hold it as RegionPtr). Contains
// runs per track per analysed picture: it takes no lock, allocates nothing
// and never throws. A missing region (null) contains nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/geom/polygon.h"
#include "vision/geom/zone.h"

namespace tavrel::vision::geom {

class Region;
using RegionPtr = std::shared_ptr<const Region>;

class Region {
 public:
  // Normalised x, y: in at least one include shape and in no exclude shape.
  // Points beyond the zone's bounds (edges count as inside) are refused
  // before any shape is tried; NaN is never inside.
  bool Contains(double x, double y) const noexcept;
  // The zone's bounds as Zone::Bounds gives them.
  const Box& bounds() const { return bounds_; }
  // The zone compiled, its aspect as given.
  const Zone& zone() const { return zone_; }

 private:
  friend std::shared_ptr<const Region> Zone::Compile() const;
  Region() = default;

  enum class Kind : uint8_t { kNone, kRect, kEllipse, kPolygon };
  // One shape with everything the point test needs precomputed. Rect: a, b
  // are the half width and height in picture-height units; ellipse: the
  // inverse squared radii in those units; polygon: its points, edges banded.
  struct Compiled {
    Kind kind = Kind::kNone;
    Box box;
    double cx = 0, cy = 0, aspect = 0, cos = 1, sin = 0, a = 0, b = 0;
    BandedPolygon polygon;
    bool Contains(double x, double y) const noexcept;
  };
  static Compiled CompileShape(const Shape& shape, double aspect);
  // The shapes' answer for a point within the box. Kept out of Contains so
  // that a rejected point costs the box test alone, with no frame to set up.
  [[gnu::noinline]] bool InShapes(double x, double y) const noexcept;

  std::vector<Compiled> include_;
  std::vector<Compiled> exclude_;
  Box bounds_;
  Box reject_;
  Zone zone_;
};

// Null-safe forms for holders of a RegionPtr that may be empty.
bool Contains(const Region* region, double x, double y) noexcept;
Box BoundsOf(const Region* region);
Zone ZoneOf(const Region* region);

}  // namespace tavrel::vision::geom
