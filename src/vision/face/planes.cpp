#include "vision/face/planes.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "vision/img/channels.h"
#include "vision/img/resize.h"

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

namespace {

typedef float Floats16 __attribute__((vector_size(64)));

// One row of w pixels into the three plane rows: sixteen pixels at a time
// taken apart, each byte's value computed in its lane as the table does.
__attribute__((target_clones("avx2", "default"))) void PaintRow(const uint8_t* src, int64_t w, const PlaneFormat& fmt,
                                                                const std::array<float, 256>& value,
                                                                float* const* dst) {
  int64_t x = 0;
  for (; x + 16 <= w; x += 16, src += 48) {
    const std::array<img::Bytes16, 3> c = img::Channels16(src);
    for (int k = 0; k < 3; ++k) {
      const Floats16 v = (__builtin_convertvector(c[size_t(fmt.order[size_t(k)])], Floats16) - fmt.mean) * fmt.mul;
      std::memcpy(dst[k] + x, &v, sizeof v);
    }
  }
  for (; x < w; ++x, src += 3) {
    for (int k = 0; k < 3; ++k) dst[k][x] = value[src[fmt.order[size_t(k)]]];
  }
}

}  // namespace

void Paint(const img::RGB& pic, int64_t size, const PlaneFormat& fmt, std::span<float> out) {
  assert(out.size() == size_t(3 * size * size) && pic.w() <= size && pic.h() <= size);
  // One value per byte, computed once: the same arithmetic as per pixel.
  std::array<float, 256> value;
  for (int b = 0; b < 256; ++b) value[b] = (float(b) - fmt.mean) * fmt.mul;
  const float black = value[0];
  const int64_t plane = size * size, w = pic.w();
  float* planes[3] = {out.data(), out.data() + plane, out.data() + 2 * plane};
  for (int64_t y = 0; y < pic.h(); ++y) {
    float* dst[3] = {planes[0] + y * size, planes[1] + y * size, planes[2] + y * size};
    PaintRow(pic.pix().data() + 3 * y * w, w, fmt, value, dst);
    for (float* d : dst) std::fill(d + w, d + size, black);
  }
  for (float* p : planes) std::fill(p + pic.h() * size, p + plane, black);
}

void PaintFitted(const img::RGB& pic, const Fit& fit, int64_t size, const PlaneFormat& fmt, std::span<float> out) {
  if (fit.w == pic.w() && fit.h == pic.h()) return Paint(pic, size, fmt, out);
  // Each calling thread keeps its fitted picture from call to call, so
  // steady painting allocates nothing.
  thread_local img::RGB fitted;
  img::ResizeInto(pic, fit.w, fit.h, fitted);
  Paint(fitted, size, fmt, out);
}

}  // namespace tavrel::vision::face
