// The small measures every lock step shares: per-sensitivity thresholds,
// real heights of detector classes and the metres they give, families of
// labels, the detection nearest a box and the night test. Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "vision/img/rgb.h"
#include "vision/lock/lock.h"

namespace tavrel::lock {

struct Thresholds {
  float same = 0;  // descriptor similarity at or above which the view is the same
  float disp = 0;  // displacement in box diagonals above which the object moved
};
Thresholds ThresholdsOf(Sensitivity s);

// Metres an object must move before it counts as moved.
double MinMovedMeters(Sensitivity s);

// The real height in metres of a detector class; 0 for classes without one.
double ClassHeight(std::string_view label);

// The offset (dx, dy) in picture fractions in metres, scaled by the box's
// height in pixels taken as the class's real height; 0 for classes without
// a height or boxes 1 pixel high or less.
double Meters(std::string_view cls, int64_t w, int64_t h, const Rect& box, double dx, double dy);

// Equal labels, or bicycle/motorcycle, car/truck, truck/bus.
bool SameFamily(std::string_view a, std::string_view b);

// The detection of cls's family that best overlaps box; without overlap, the
// one whose centre lies nearest, closer than the box's diagonal.
std::optional<Object> Nearest(std::span<const Object> objects, std::string_view cls, const Rect& box);

// A non-empty picture whose saturation is below 0.04: infrared.
bool IsNight(const img::RGB& pic);

}  // namespace tavrel::lock
