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

// The same scene in NV12 at another size, from the RGB scene by BT.601
// studio-range conversion with 2 x 2 chroma averaging.
inline img::NV12 ToNv12(const img::RGB& rgb) {
  const int64_t w = rgb.w() & ~int64_t{1}, h = rgb.h() & ~int64_t{1};
  base::Bytes buf(*img::Nv12Bytes(w, h));
  const auto px = rgb.pix();
  auto at = [&](int64_t x, int64_t y, int c) { return double(px[size_t((y * rgb.w() + x) * 3 + c)]); };
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const double l = 16 + (65.481 * at(x, y, 0) + 128.553 * at(x, y, 1) + 24.966 * at(x, y, 2)) / 255;
      buf[size_t(y * w + x)] = uint8_t(std::clamp(l + 0.5, 0.0, 255.0));
    }
  }
  for (int64_t y = 0; y < h; y += 2) {
    for (int64_t x = 0; x < w; x += 2) {
      double r = 0, g = 0, b = 0;
      for (int k = 0; k < 4; ++k)
        r += at(x + k % 2, y + k / 2, 0), g += at(x + k % 2, y + k / 2, 1), b += at(x + k % 2, y + k / 2, 2);
      r /= 4, g /= 4, b /= 4;
      const double cb = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
      const double cr = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
      const size_t i = size_t(w * h + (y / 2) * w + x);
      buf[i] = uint8_t(std::clamp(cb + 0.5, 0.0, 255.0));
      buf[i + 1] = uint8_t(std::clamp(cr + 0.5, 0.0, 255.0));
    }
  }
  return *img::NV12::FromBuffer(w, h, std::move(buf));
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
