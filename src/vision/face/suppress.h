// Non-maximum suppression of face detections (one class). Pure.
#pragma once

#include <vector>

#include "vision/face/detection.h"

namespace tavrel::vision::face {

// Sorted best first; a detection goes when its IoU with one already kept is
// strictly above the threshold (equal survives).
std::vector<Detection> Suppress(std::vector<Detection> dets, float threshold);

}  // namespace tavrel::vision::face
