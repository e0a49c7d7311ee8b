// Pixel boxes shared by detectors, trackers and locks. A box may be empty or
// inverted (x1 < x0); each operation says how it treats that. Values, no
// state: safe from any thread.
#pragma once

#include <cstdint>

namespace tavrel::img {

struct Point {
  double x = 0;
  double y = 0;
};

// A box in pixels of the picture it belongs to; x1 and y1 are exclusive when
// cropping.
struct Rect {
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;

  float W() const { return x1 - x0; }  // may be negative
  float H() const { return y1 - y0; }
  float Area() const;  // max(W, 0) * max(H, 0)
  Point Center() const;
  // (max x0, max y0, min x1, min y1); may come out inverted.
  Rect Intersect(Rect o) const;
  // Intersection over union in 32-bit floats; 0 when the union is not positive.
  float IoU(Rect o) const;
  Rect Scale(float sx, float sy) const;
  // Each side pushed outwards by f times the box's extent on that axis.
  Rect Expand(float f) const;
  // (max(x0, 0), max(y0, 0), min(x1, w), min(y1, h)).
  Rect Clip(int64_t w, int64_t h) const;

  bool operator==(const Rect&) const = default;
};

}  // namespace tavrel::img
