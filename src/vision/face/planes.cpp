#include "vision/face/planes.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace tavrel::vision::face {

namespace {

// Small pictures are enlarged at most fourfold: more only smears them.
constexpr double kMaxEnlarge = 4;

int64_t Side(int64_t n, double scale, int64_t size) {
  return std::clamp<int64_t>(int64_t(std::floor(double(n) * scale + 0.5)), 1, size);
}

}  // namespace

Fit FitInto(int64_t w, int64_t h, int64_t size) {
  Fit f;
  f.scale = std::min({double(size) / double(w), double(size) / double(h), kMaxEnlarge});
  f.w = Side(w, f.scale, size);
  f.h = Side(h, f.scale, size);
  return f;
}

void Paint(const img::RGB& pic, int64_t size, const PlaneFormat& fmt, std::span<float> out) {
  assert(out.size() == size_t(3 * size * size) && pic.w() <= size && pic.h() <= size);
  const float black = (0.0f - fmt.mean) * fmt.mul;
  std::fill(out.begin(), out.end(), black);
  const uint8_t* src = pic.pix().data();
  const int64_t plane = size * size;
  for (int c = 0; c < 3; ++c) {
    float* dst = out.data() + c * plane;
    const int ch = fmt.order[c];
    for (int64_t y = 0; y < pic.h(); ++y) {
      const uint8_t* row = src + 3 * y * pic.w() + ch;
      float* line = dst + y * size;
      for (int64_t x = 0; x < pic.w(); ++x) line[x] = (float(row[3 * x]) - fmt.mean) * fmt.mul;
    }
  }
}

void PaintFitted(const img::RGB& pic, const Fit& fit, int64_t size, const PlaneFormat& fmt, std::span<float> out) {
  if (fit.w == pic.w() && fit.h == pic.h()) return Paint(pic, size, fmt, out);
  Paint(pic.Resize(fit.w, fit.h), size, fmt, out);
}

}  // namespace tavrel::vision::face
