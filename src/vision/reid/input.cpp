#include "vision/reid/input.h"

#include "vision/pose/crop.h"
#include "vision/reid/errors.h"

namespace tavrel::vision::reid {
namespace {

// The model's training normalisation (ImageNet statistics of 0..1 values).
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

}  // namespace

img::Affine Transform(const img::Rect& box) {
  if (!pose::UsableBox(box)) throw Error(kBadBox);
  return pose::CropTransform(box, kInputWidth, kInputHeight, 1.05);
}

std::vector<float> Input(const img::RGB& pic, const img::Rect& box) {
  const img::Affine t = Transform(box);
  if (pic.empty()) throw Error(kEmptyPicture);
  const img::RGB crop = pic.Warp(t, kInputWidth, kInputHeight);
  const std::span<const uint8_t> pix = crop.pix();
  constexpr size_t plane = size_t{kInputWidth} * kInputHeight;
  std::vector<float> out(kInputValues);
  for (size_t i = 0; i < plane; ++i) {
    for (size_t c = 0; c < 3; ++c) out[c * plane + i] = (float(pix[i * 3 + c]) / 255.0f - kMean[c]) / kStd[c];
  }
  return out;
}

}  // namespace tavrel::vision::reid
