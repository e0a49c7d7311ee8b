#include "vision/reid/input.h"

#include "vision/pose/crop.h"
#include "vision/pose/planar.h"
#include "vision/reid/errors.h"

namespace tavrel::vision::reid {
namespace {

// The model's training normalisation (ImageNet statistics of 0..1 values).
const pose::ChannelTable kNormalised([](int c, int b) {
  constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
  constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
  return (float(b) / 255.0f - kMean[c]) / kStd[c];
});

}  // namespace

img::Affine Transform(const img::Rect& box) {
  if (!pose::UsableBox(box)) throw Error(kBadBox);
  return pose::CropTransform(box, kInputWidth, kInputHeight, 1.05);
}

std::vector<float> Input(const img::RGB& pic, const img::Rect& box) {
  const img::Affine t = Transform(box);
  if (pic.empty()) throw Error(kEmptyPicture);
  std::vector<float> out(kInputValues);
  pose::WarpPlanar(pic, t, kInputWidth, kInputHeight, kNormalised, out);
  return out;
}

}  // namespace tavrel::vision::reid
