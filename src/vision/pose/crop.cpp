#include "vision/pose/crop.h"

#include <cassert>
#include <cmath>

#include "vision/pose/errors.h"
#include "vision/pose/planar.h"

namespace tavrel::vision::pose {
namespace {

// The pose model's training normalisation (ImageNet statistics in bytes).
const ChannelTable kNormalised([](int c, int b) {
  constexpr float kMean[3] = {123.675f, 116.28f, 103.53f};
  constexpr float kStd[3] = {58.395f, 57.12f, 57.375f};
  return (float(b) - kMean[c]) / kStd[c];
});

}  // namespace

bool InRange(const img::Rect& box) {
  // Written so that NaN fails every comparison.
  for (float v : {box.x0, box.y0, box.x1, box.y1}) {
    if (!(v >= -kMaxCoord && v <= kMaxCoord)) return false;
  }
  return true;
}

bool UsableBox(const img::Rect& box) { return InRange(box) && box.x1 > box.x0 && box.y1 > box.y0; }

img::Affine CropTransform(const img::Rect& box, int out_w, int out_h, double enlarge) {
  if (!UsableBox(box)) throw Error(kBadBox);
  const double x0 = box.x0, y0 = box.y0, x1 = box.x1, y1 = box.y1;
  const double w = x1 - x0, h = y1 - y0;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const double aspect = double(out_w) / double(out_h);
  double cw = aspect * h, ch = h;
  if (w > aspect * h) cw = w, ch = w / aspect;
  cw *= enlarge;
  ch *= enlarge;
  const double sx = cw / out_w, sy = ch / out_h;
  img::Affine t;
  t.a = sx, t.b = 0, t.c = cx - cw / 2 + 0.5 * sx - 0.5;
  t.d = 0, t.e = sy, t.f = cy - ch / 2 + 0.5 * sy - 0.5;
  return t;
}

img::Affine Transform(const img::Rect& box) { return CropTransform(box, kInputWidth, kInputHeight, 1.25); }

void InputInto(const img::RGB& pic, const img::Rect& box, std::span<float> out) {
  assert(out.size() == kInputValues);
  const img::Affine t = Transform(box);
  if (pic.empty()) throw Error(kEmptyPicture);
  WarpPlanar(pic, t, kInputWidth, kInputHeight, kNormalised, out);
}

std::vector<float> Input(const img::RGB& pic, const img::Rect& box) {
  std::vector<float> out(kInputValues);
  InputInto(pic, box, out);
  return out;
}

}  // namespace tavrel::vision::pose
