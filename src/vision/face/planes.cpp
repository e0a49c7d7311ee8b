#include "vision/face/planes.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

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
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void PaintRow(const uint8_t* src, int64_t w,
                                                                                  const PlaneFormat& fmt,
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

// One value per byte, computed once: the same arithmetic as per pixel.
std::array<float, 256> ValuesOf(const PlaneFormat& fmt) {
  std::array<float, 256> value;
  for (int b = 0; b < 256; ++b) value[size_t(b)] = (float(b) - fmt.mean) * fmt.mul;
  return value;
}

// The three size x size planes in out with a w x h picture in their top
// left corner, row y painted by paint(y, the three plane rows), and
// everything else the value of a black pixel. Outside the pw x ph corner
// the planes already hold black, so only the part of it that the picture
// leaves uncovered is filled.
template <typename RowPainter>
void Canvas(int64_t w, int64_t h, int64_t pw, int64_t ph, int64_t size, const PlaneFormat& fmt, std::span<float> out,
            RowPainter&& paint) {
  assert(out.size() == size_t(3 * size * size) && w <= size && h <= size && pw <= size && ph <= size);
  const float black = (0.0f - fmt.mean) * fmt.mul;
  float* planes[3] = {out.data(), out.data() + size * size, out.data() + 2 * size * size};
  for (int64_t y = 0; y < std::max(h, ph); ++y) {
    float* dst[3] = {planes[0] + y * size, planes[1] + y * size, planes[2] + y * size};
    if (y < h) paint(y, dst);
    const int64_t from = y < h ? w : 0, to = y < ph ? pw : 0;
    for (float* d : dst) std::fill(d + from, d + std::max(from, to), black);
  }
}

// A picture three times the fit on both sides, each row of its boxes
// averaged and painted at once, without the resized picture. Each calling
// thread keeps its column sums and row.
void PaintThirds(const img::RGB& pic, const Fit& fit, int64_t pw, int64_t ph, int64_t size, const PlaneFormat& fmt,
                 std::span<float> out) {
  const std::array<float, 256> value = ValuesOf(fmt);
  thread_local std::vector<uint16_t> sums;
  thread_local std::vector<uint8_t> row;
  sums.resize(img::ThirdsSums(fit.w));
  row.resize(size_t(3 * fit.w));
  const size_t stride = size_t(pic.w()) * 3;
  Canvas(fit.w, fit.h, pw, ph, size, fmt, out, [&](int64_t y, float* const* dst) {
    img::ThirdsRow(pic.pix().data() + size_t(3 * y) * stride, stride, fit.w, sums.data(), row.data());
    PaintRow(row.data(), fit.w, fmt, value, dst);
  });
}

// Paint of pic over planes that are black outside their pw x ph corner.
void PaintOver(const img::RGB& pic, int64_t pw, int64_t ph, int64_t size, const PlaneFormat& fmt,
               std::span<float> out) {
  const std::array<float, 256> value = ValuesOf(fmt);
  const int64_t w = pic.w();
  Canvas(w, pic.h(), pw, ph, size, fmt, out,
         [&](int64_t y, float* const* dst) { PaintRow(pic.pix().data() + 3 * y * w, w, fmt, value, dst); });
}

// PaintFitted over planes that are black outside their pw x ph corner.
void PaintFittedOver(const img::RGB& pic, const Fit& fit, int64_t pw, int64_t ph, int64_t size,
                     const PlaneFormat& fmt, std::span<float> out) {
  if (fit.w == pic.w() && fit.h == pic.h()) return PaintOver(pic, pw, ph, size, fmt, out);
  if (pic.w() == 3 * fit.w && pic.h() == 3 * fit.h) return PaintThirds(pic, fit, pw, ph, size, fmt, out);
  // Each calling thread keeps its fitted picture from call to call, so
  // steady painting allocates nothing.
  thread_local img::RGB fitted;
  img::ResizeInto(pic, fit.w, fit.h, fitted);
  PaintOver(fitted, pw, ph, size, fmt, out);
}

}  // namespace

void Paint(const img::RGB& pic, int64_t size, const PlaneFormat& fmt, std::span<float> out) {
  PaintOver(pic, size, size, size, fmt, out);
}

void PaintFitted(const img::RGB& pic, const Fit& fit, int64_t size, const PlaneFormat& fmt, std::span<float> out) {
  PaintFittedOver(pic, fit, size, size, size, fmt, out);
}

CanvasPlanes::CanvasPlanes(int64_t size, const PlaneFormat& fmt)
    : size_(size), fmt_(fmt), planes_(size_t(3 * size * size)), w_(size), h_(size) {}

void CanvasPlanes::Paint(const img::RGB& pic, const Fit& fit) {
  const int64_t pw = std::exchange(w_, size_), ph = std::exchange(h_, size_);  // unknown if painting throws
  PaintFittedOver(pic, fit, pw, ph, size_, fmt_, planes_);
  w_ = fit.w;
  h_ = fit.h;
}

std::unique_ptr<CanvasPlanes> CanvasPool::Take(int64_t size, const PlaneFormat& fmt) {
  {
    std::lock_guard lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if ((*it)->size() != size || (*it)->format() != fmt) continue;
      std::unique_ptr<CanvasPlanes> c = std::move(*it);
      free_.erase(it);
      return c;
    }
  }
  return std::make_unique<CanvasPlanes>(size, fmt);
}

void CanvasPool::Give(std::unique_ptr<CanvasPlanes> c) {
  std::lock_guard lock(mu_);
  if (free_.size() < kKept) free_.push_back(std::move(c));
}

}  // namespace tavrel::vision::face
