// Lock boxes: the picture box type of img, here in picture fractions 0..1
// (origin top left), with the few operations only locks need. Values, no
// state: safe from any thread.
#pragma once

#include "vision/img/rect.h"

namespace tavrel::lock {

// W, H, Area, Center, Intersect, IoU and Expand are img::Rect's own.
using Rect = img::Rect;

// hypot(w, h) in 64 bits, returned as 32.
float Diag(const Rect& r);
// The bottom centre, where a person stands.
img::Point Foot(const Rect& r);
// All four values moved by (dx, dy).
Rect Shifted(const Rect& r, float dx, float dy);
// Each value clamped to 0..1 (NaN stays NaN: it compares as nothing).
Rect ClipUnit(const Rect& r);
// x0 <= x < x1 and y0 <= y < y1.
bool ContainsPoint(const Rect& r, double x, double y);
bool IsZero(const Rect& r);

}  // namespace tavrel::lock
