#include "vision/face/align.h"

namespace tavrel::vision::face {

img::RGB Align(const img::RGB& pic, const Landmarks& points) {
  const img::Affine to_template = img::SimilarityFromPoints(points.p, kTemplate);
  return pic.Warp(to_template.Invert(), kCropSide, kCropSide);
}

}  // namespace tavrel::vision::face
