#include "vision/face/suppress.h"

#include <algorithm>

namespace tavrel::vision::face {

std::vector<Detection> Suppress(std::vector<Detection> dets, float threshold) {
  std::stable_sort(dets.begin(), dets.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> kept;
  for (const Detection& d : dets) {
    const bool overlaps =
        std::any_of(kept.begin(), kept.end(), [&](const Detection& k) { return k.box.IoU(d.box) > threshold; });
    if (!overlaps) kept.push_back(d);
  }
  return kept;
}

}  // namespace tavrel::vision::face
