// Tripwire lines: two points and the crossing direction that counts.
//
// Plain values; every function is pure and may be called from any thread.
// The restricted-zone watcher decides crossings with Side and Keeps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "vision/geom/shape.h"

namespace tavrel::vision::geom {

// Only a crossing from the left of A->B (as seen on the screen) to its right.
inline constexpr std::string_view kAToB = "a_to_b";
// Only from the right to the left.
inline constexpr std::string_view kBToA = "b_to_a";
inline constexpr std::string_view kBoth = "both";

// The older stored form of a line: [A, B] and "right" (a_to_b), "left"
// (b_to_a) or "" (any other direction).
struct LegacyLine {
  std::vector<Point> points;
  std::string side;
};

struct Line {
  Point a;
  Point b;
  std::string direction{kBoth};

  bool operator==(const Line&) const = default;

  // Throws geom::Error: A's then B's numbers finite and within the picture,
  // then two different points, then a known direction ("" is refused).
  void Validate() const;

  // +1 right of A->B on the screen (y down), -1 left, 0 on the line (and for
  // NaN).
  int Side(double x, double y) const;
  // Whether going from side `before` to side `after` is a crossing that
  // counts; a side of 0 never counts.
  bool Keeps(int before, int after) const;
  LegacyLine Legacy() const;

  // {"a":[x,y],"b":[x,y],"direction":"…"}; throws geom::Error "a line has
  // finite numbers only" rather than write a number JSON cannot hold.
  std::string ToJson() const;
  // Reads that form strictly; "direction" defaults to "both" and a null
  // direction reads as "" (refused by Validate). Throws geom::Error.
  static Line Parse(std::string_view text);
  // The same on a value already parsed (a member of a larger body).
  static Line FromJson(const json::Json& value);
};

}  // namespace tavrel::vision::geom
