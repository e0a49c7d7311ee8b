// Whether a decoded face holds only finite numbers (inside the package).
#pragma once

#include <cmath>

#include "vision/face/detection.h"

namespace tavrel::vision::face {

inline bool AllFinite(const Detection& d) {
  bool ok = std::isfinite(d.score) && std::isfinite(d.box.x0) && std::isfinite(d.box.y0) && std::isfinite(d.box.x1) &&
            std::isfinite(d.box.y1);
  for (const img::Point& p : d.points.p) ok = ok && std::isfinite(p.x) && std::isfinite(p.y);
  return ok;
}

}  // namespace tavrel::vision::face
