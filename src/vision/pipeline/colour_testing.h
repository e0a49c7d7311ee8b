// Synthetic pictures for colour tests: people as boxes of clothing colour
// on a gray background.
#pragma once

#include <cstdint>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::pipeline {

struct Rgb8 {
  uint8_t r = 0, g = 0, b = 0;
};
inline constexpr Rgb8 kRed{200, 30, 30}, kBlue{30, 40, 200}, kGreen{30, 180, 40}, kYellow{220, 200, 30};
inline constexpr Rgb8 kGray{128, 128, 128}, kWhite{240, 240, 240}, kBlack{20, 20, 20};

inline void Fill(img::RGB& pic, const img::Rect& r, Rgb8 c) {
  auto px = pic.mutable_pix();
  for (int64_t y = std::max<int64_t>(0, int64_t(r.y0)); y < std::min<int64_t>(pic.h(), int64_t(r.y1)); ++y) {
    for (int64_t x = std::max<int64_t>(0, int64_t(r.x0)); x < std::min<int64_t>(pic.w(), int64_t(r.x1)); ++x) {
      size_t i = size_t(y * pic.w() + x) * 3;
      px[i] = c.r;
      px[i + 1] = c.g;
      px[i + 2] = c.b;
    }
  }
}

// A person in box: shirt above the middle, trousers below.
inline void Figure(img::RGB& pic, const img::Rect& box, Rgb8 shirt, Rgb8 trousers) {
  float mid = box.y0 + 0.5f * (box.y1 - box.y0);
  Fill(pic, {box.x0, box.y0, box.x1, mid}, shirt);
  Fill(pic, {box.x0, mid, box.x1, box.y1}, trousers);
}

inline img::RGB Scene(int64_t w, int64_t h) {
  img::RGB pic = img::RGB::Black(w, h);
  Fill(pic, {0, 0, float(w), float(h)}, kGray);
  return pic;
}

}  // namespace tavrel::vision::pipeline
