#include "vision/img/rect.h"

#include <algorithm>

namespace tavrel::img {

float Rect::Area() const { return std::max(W(), 0.0f) * std::max(H(), 0.0f); }

Point Rect::Center() const { return {(x0 + x1) * 0.5f, (y0 + y1) * 0.5f}; }

Rect Rect::Intersect(Rect o) const {
  return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
}

float Rect::IoU(Rect o) const {
  const float iw = std::max(0.0f, std::min(x1, o.x1) - std::max(x0, o.x0));
  const float ih = std::max(0.0f, std::min(y1, o.y1) - std::max(y0, o.y0));
  const float inter = iw * ih;
  const float uni = Area() + o.Area() - inter;
  if (!(uni > 0)) return 0;  // also NaN
  return inter / uni;
}

Rect Rect::Scale(float sx, float sy) const { return {x0 * sx, y0 * sy, x1 * sx, y1 * sy}; }

Rect Rect::Expand(float f) const {
  const float dw = W() * f, dh = H() * f;
  return {x0 - dw, y0 - dh, x1 + dw, y1 + dh};
}

Rect Rect::Clip(int64_t w, int64_t h) const {
  return {std::max(x0, 0.0f), std::max(y0, 0.0f), std::min(x1, float(w)), std::min(y1, float(h))};
}

}  // namespace tavrel::img
