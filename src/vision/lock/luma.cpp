#include "vision/lock/luma.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "vision/img/clamp.h"
#include "vision/lock/row_sampler.h"

namespace tavrel::lock {

std::optional<Luma> Luma::FromPixels(int64_t w, int64_t h, base::Bytes pix) {
  if (w < 0 || h < 0 || w > img::kMaxSide || h > img::kMaxSide || pix.size() != size_t(w) * size_t(h)) {
    return std::nullopt;
  }
  return Luma(w, h, std::move(pix));
}

Luma::Tap Luma::TapOf(double v, int64_t n) {
  if (n < 1) return {};
  v = img::ClampCoord(v, n - 1);
  Tap t;
  t.i0 = int64_t(v);
  t.i1 = t.i0 + 1 < n ? t.i0 + 1 : n - 1;
  t.f = v - double(t.i0);
  return t;
}

double Luma::At(const Tap& x, const Tap& y) const {
  if (pix_.empty()) return 0;
  const uint8_t* r0 = pix_.data() + y.i0 * w_;
  const uint8_t* r1 = pix_.data() + y.i1 * w_;
  return (1 - y.f) * (r0[x.i0] * (1 - x.f) + r0[x.i1] * x.f) + y.f * (r1[x.i0] * (1 - x.f) + r1[x.i1] * x.f);
}

namespace {

// Four values at a time, lane by lane At's own expressions.
typedef double Lanes __attribute__((vector_size(32)));
constexpr size_t kLanes = 4;

// The samples of one pixel row at the columns' taps. A free function: clang
// makes no clones of a member function.
__attribute__((target_clones("avx2", "default"))) void AcrossRow(const uint8_t* r, std::span<const Luma::Tap> cols,
                                                                 double* out) {
  const size_t n = cols.size();
  size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    const Luma::Tap* x = &cols[j];
    const Lanes f = {x[0].f, x[1].f, x[2].f, x[3].f};
    const Lanes a = {double(r[x[0].i0]), double(r[x[1].i0]), double(r[x[2].i0]), double(r[x[3].i0])};
    const Lanes b = {double(r[x[0].i1]), double(r[x[1].i1]), double(r[x[2].i1]), double(r[x[3].i1])};
    const Lanes v = a * (1 - f) + b * f;
    std::memcpy(out + j, &v, sizeof v);
  }
  for (; j < n; ++j) out[j] = r[cols[j].i0] * (1 - cols[j].f) + r[cols[j].i1] * cols[j].f;
}

}  // namespace

void Luma::Across(int64_t row, std::span<const Tap> cols, double* out) const {
  if (pix_.empty()) {
    std::fill(out, out + cols.size(), 0.0);
    return;
  }
  AcrossRow(pix_.data() + row * w_, cols, out);
}

__attribute__((target_clones("avx2", "default"))) void Blend(const double* upper, const double* lower, double f,
                                                             size_t n, double* out) {
  const double top = 1 - f;
  size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    Lanes a, b;
    std::memcpy(&a, upper + k, sizeof a);
    std::memcpy(&b, lower + k, sizeof b);
    const Lanes v = top * a + f * b;
    std::memcpy(out + k, &v, sizeof v);
  }
  for (; k < n; ++k) out[k] = top * upper[k] + f * lower[k];
}

void Luma::Sample(std::span<const Tap> cols, std::span<const Tap> rows, double* out) const {
  assert(cols.size() <= kMaxSampleCols);
  RowSampler across;
  across.Set(cols);
  std::array<double, kMaxSampleCols> upper, lower;
  for (const Tap& y : rows) {
    across.Across(*this, y.i0, upper.data());
    across.Across(*this, y.i1, lower.data());
    Blend(upper.data(), lower.data(), y.f, cols.size(), out);
    out += cols.size();
  }
}

float Luma::Mean(const Rect& box) const {
  constexpr int kSamples = 16;
  if (w_ == 0 || h_ == 0 || !(box.Area() > 0)) return 0;
  double sum = 0;
  for (int i = 0; i < kSamples; ++i) {
    const Tap y = TapY((double(box.y0) + (i + 0.5) / kSamples * double(box.H())) * double(h_));
    for (int j = 0; j < kSamples; ++j) {
      sum += At(TapX((double(box.x0) + (j + 0.5) / kSamples * double(box.W())) * double(w_)), y);
    }
  }
  return float(sum / (kSamples * kSamples));
}

Luma LumaOf(const img::RGB& picture) { return *Luma::FromPixels(picture.w(), picture.h(), picture.Luma()); }

void LumaInto(const img::RGB& picture, Luma& luma) {
  base::Bytes pix = std::move(luma).Release();
  picture.LumaInto(pix);
  luma = *Luma::FromPixels(picture.w(), picture.h(), std::move(pix));
}

}  // namespace tavrel::lock
