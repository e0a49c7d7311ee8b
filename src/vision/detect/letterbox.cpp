#include "vision/detect/letterbox.h"

#include <algorithm>
#include <cassert>

#include "vision/img/resize.h"

namespace tavrel::vision::detect {

float Letterbox(const img::RGB& pic, int64_t side, std::span<float> item) {
  const size_t plane = static_cast<size_t>(side * side);
  assert(item.size() == 3 * plane);
  if (pic.w() == 0 || pic.h() == 0) {
    std::fill(item.begin(), item.end(), kPadding);
    return 1;
  }
  const double scale = std::min(double(side) / double(pic.w()), double(side) / double(pic.h()));
  const int64_t w = std::clamp<int64_t>(int64_t(double(pic.w()) * scale), 1, side);
  const int64_t h = std::clamp<int64_t>(int64_t(double(pic.h()) * scale), 1, side);
  // Each calling thread (a camera's analysis task) keeps its scaled picture
  // from frame to frame, so steady letterboxing allocates nothing.
  thread_local img::RGB scaled;
  const bool resize = w != pic.w() || h != pic.h();
  if (resize) img::ResizeInto(pic, w, h, scaled);
  const uint8_t* src = (resize ? scaled : pic).pix().data();

  float* blue = item.data();
  float* green = blue + plane;
  float* red = green + plane;
  for (int64_t y = 0; y < side; ++y) {
    const size_t at = static_cast<size_t>(y * side);
    int64_t x = 0;
    if (y < h) {
      const uint8_t* p = src + y * w * 3;
      for (; x < w; ++x, p += 3) {
        red[at + x] = p[0];
        green[at + x] = p[1];
        blue[at + x] = p[2];
      }
    }
    std::fill(blue + at + x, blue + at + side, kPadding);
    std::fill(green + at + x, green + at + side, kPadding);
    std::fill(red + at + x, red + at + side, kPadding);
  }
  return static_cast<float>(scale);
}

}  // namespace tavrel::vision::detect
