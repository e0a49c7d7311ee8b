// Test helpers of the vision adapter: synthetic frames (a grey scene with
// people as coloured boxes), a pose estimator answering a stick figure
// fitted to the asked box, and shots built from them. Included by tests and
// the benchmark only.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vision/guided/analyze.h"
#include "vision/img/picture_testing.h"
#include "vision/pose/skeleton_testing.h"

namespace tavrel::guided::testing {

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
};

// Paints box (clipped; nothing for NaN) of pic in c.
inline void Paint(img::RGB& pic, img::Rect box, Colour c) {
  const img::Rect k = box.Clip(pic.w(), pic.h());
  if (!(k.x0 <= k.x1 && k.y0 <= k.y1)) return;
  auto px = pic.mutable_pix();
  for (int64_t y = int64_t(k.y0); y < int64_t(k.y1); ++y) {
    for (int64_t x = int64_t(k.x0); x < int64_t(k.x1); ++x) {
      uint8_t* p = &px[size_t((y * pic.w() + x) * 3)];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
}

// A w x h picture of one colour.
inline img::RGB Filled(int64_t w, int64_t h, Colour c) {
  img::RGB pic = img::RGB::Black(w, h);
  Paint(pic, {0, 0, float(w), float(h)}, c);
  return pic;
}

// A grey scene with each person's box painted in its colour: a torso band
// in the first, legs in the second.
struct Figure {
  img::Rect box;
  Colour torso, legs;
};
inline img::RGB Scene(int64_t w, int64_t h, const std::vector<Figure>& people) {
  img::RGB pic = Filled(w, h, {90, 96, 100});
  for (const Figure& f : people) {
    const float mid = f.box.y0 + 0.55f * f.box.H();
    Paint(pic, {f.box.x0, f.box.y0, f.box.x1, mid}, f.torso);
    Paint(pic, {f.box.x0, mid, f.box.x1, f.box.y1}, f.legs);
  }
  return pic;
}

// Studio-range YCbCr of the NV12 scenes, painted directly (no conversion):
// a grey background, a bright orange torso and a blue leg band.
struct Ycc {
  uint8_t y = 0, cb = 128, cr = 128;
};
inline constexpr Ycc kHdBackground{100, 128, 128}, kHdTorso{150, 90, 180}, kHdLegs{120, 170, 110};

// Paints box (clipped, on whole 2 x 2 blocks) of an NV12 picture.
inline void Paint(img::NV12& pic, img::Rect box, Ycc c) {
  const img::Rect k = box.Clip(pic.w(), pic.h());
  if (!(k.x0 <= k.x1 && k.y0 <= k.y1)) return;
  auto buf = pic.mutable_buffer();
  const int64_t w = pic.w(), h = pic.h();
  for (int64_t y = int64_t(k.y0) & ~int64_t{1}; y < int64_t(k.y1); y += 2) {
    for (int64_t x = int64_t(k.x0) & ~int64_t{1}; x < int64_t(k.x1); x += 2) {
      for (int64_t d = 0; d < 4; ++d) buf[size_t((y + d / 2) * w + x + d % 2)] = c.y;
      buf[size_t(w * h + (y / 2) * w + x)] = c.cb;
      buf[size_t(w * h + (y / 2) * w + x + 1)] = c.cr;
    }
  }
}

// The scene's people in an NV12 picture of w x h, boxes in its pixels.
inline img::NV12 SceneNv12(int64_t w, int64_t h, const std::vector<Figure>& people) {
  img::NV12 pic = img::testing::FlatNv12(w, h, kHdBackground.y, kHdBackground.cb, kHdBackground.cr);
  for (const Figure& f : people) {
    const float mid = f.box.y0 + 0.55f * f.box.H();
    Paint(pic, {f.box.x0, f.box.y0, f.box.x1, mid}, kHdTorso);
    Paint(pic, {f.box.x0, mid, f.box.x1, f.box.y1}, kHdLegs);
  }
  return pic;
}

// Keypoints of a stick figure turned by yaw, standing in box.
inline Keypoints FigureIn(img::Rect box, double yaw) {
  vision::pose::testing::Figure f;
  f.yaw = yaw;
  // The figure is about 1.7 m tall with the hips at 0.92 m.
  f.scale = box.H() / 1.75;
  f.cx = (box.x0 + box.x1) / 2;
  f.cy = box.y1 - 0.05 * box.H() - 0.92 * f.scale;
  return vision::pose::testing::Project(f);
}

// Answers a figure turned by yaw() inside the asked box, or throws fail.
class FakePose final : public PoseEstimator {
 public:
  std::function<double()> yaw = [] { return 0.0; };
  std::string fail;
  int calls = 0;
  Keypoints Estimate(const img::RGB&, const img::Rect& box) override {
    ++calls;
    if (!fail.empty()) throw std::runtime_error(fail);
    return FigureIn(box, yaw());
  }
};

// A face found in every searched head region: centred, eyes eye pixels
// apart, turned by yaw, acceptable, with a grey 112 x 112 aligned crop.
inline guided::Face FaceAt(const img::RGB& head, float yaw, float eye = 50) {
  guided::Face f;
  f.box = {float(head.w()) * 0.25f, float(head.h()) * 0.2f, float(head.w()) * 0.75f, float(head.h()) * 0.8f};
  f.quality.score = 0.8f;
  f.quality.eye_distance = eye;
  f.quality.yaw = yaw;
  f.quality.sharpness = 100;
  f.quality.brightness = 120;
  f.quality.pose = "front";
  f.quality.lighting = "day";
  f.aligned = Filled(112, 112, {120, 110, 100});
  return f;
}

inline std::vector<guided::Face> OneFace(guided::Face f) {
  std::vector<guided::Face> v;
  v.push_back(std::move(f));
  return v;
}

inline std::shared_ptr<const img::RGB> Share(img::RGB pic) { return std::make_shared<const img::RGB>(std::move(pic)); }
inline std::shared_ptr<const img::NV12> Share(img::NV12 pic) {
  return std::make_shared<const img::NV12>(std::move(pic));
}

}  // namespace tavrel::guided::testing
