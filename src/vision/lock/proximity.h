// Distances between people and locks in metres, and zone membership of a
// point. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <utility>

#include "vision/lock/lock.h"

namespace tavrel::lock {

// The height every person is taken to have.
inline constexpr double kPersonHeight = 1.65;

// The gap from person box p to lock box l in metres, in a w x h picture,
// scaled by the person's height in pixels: 0 when the person stands at the
// object (boxes overlap and the feet lie between the top of the lock box
// and 10 % of its height below its bottom); +infinity for a person less
// than 2 pixels high.
double Proximity(int64_t w, int64_t h, const Rect& p, const Rect& l);

// The point in the lock's compiled zone, or else in its polygon.
bool InZone(const Lock& def, double x, double y);
// Even-odd rule over the points; fewer than 3 points: inside box.
bool InPolygon(std::span<const std::pair<float, float>> pts, const Rect& box, double x, double y);

}  // namespace tavrel::lock
