#include "vision/face/detection.h"

#include <cmath>

namespace tavrel::vision::face {

float Landmarks::EyeDistance() const { return float(std::hypot(p[1].x - p[0].x, p[1].y - p[0].y)); }

}  // namespace tavrel::vision::face
