// The grey picture the lock measurements work on, with its interpolated
// sampling. A value: one thread may change it, many may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "vision/img/rgb.h"
#include "vision/lock/box.h"

namespace tavrel::lock {

class Luma {
 public:
  Luma() = default;  // the empty picture
  // Takes the bytes; nullopt unless they are exactly w*h (sides not negative,
  // at most img::kMaxSide).
  static std::optional<Luma> FromPixels(int64_t w, int64_t h, base::Bytes pix);

  int64_t w() const { return w_; }
  // Gives up the bytes, leaving the empty picture.
  base::Bytes Release() && {
    w_ = h_ = 0;
    return std::move(pix_);
  }
  int64_t h() const { return h_; }
  std::span<const uint8_t> pix() const { return pix_; }

  // The bilinear sample at (x, y) in pixels (centres at integers), the
  // position clamped to the picture (NaN to 0); 0 for an empty picture.
  double At(double x, double y) const { return At(TapX(x), TapY(y)); }

  // The same in two steps, for grids that share rows and columns: where a
  // coordinate falls (the two pixels and the weight of the second), then
  // the sample.
  struct Tap {
    int64_t i0 = 0, i1 = 0;
    double f = 0;
  };
  Tap TapX(double x) const { return TapOf(x, w_); }
  Tap TapY(double y) const { return TapOf(y, h_); }
  double At(const Tap& x, const Tap& y) const;
  // At in two steps along rows: the samples of pixel row `row` (0 <= row <
  // h) at the columns' taps, into out (cols.size() values; 0 for an empty
  // picture), and then At(x, y) = Blend of y's rows y.i0 and y.i1, by y.f.
  void Across(int64_t row, std::span<const Tap> cols, double* out) const;
  // At of every (column, row) pair, row after row into out, which holds
  // rows.size() * cols.size() values; at most kMaxSampleCols columns.
  static constexpr size_t kMaxSampleCols = 160;
  void Sample(std::span<const Tap> cols, std::span<const Tap> rows, double* out) const;

  // The mean brightness (0..255) of a box in picture fractions, from 16 x 16
  // bilinear samples; 0 for an empty picture or a box without area.
  float Mean(const Rect& box) const;

 private:
  Luma(int64_t w, int64_t h, base::Bytes pix) : w_(w), h_(h), pix_(std::move(pix)) {}
  static Tap TapOf(double v, int64_t n);

  int64_t w_ = 0;
  int64_t h_ = 0;
  base::Bytes pix_;
};

// out[k] = (1 - f) * upper[k] + f * lower[k] for k < n: the vertical step
// of At.
void Blend(const double* upper, const double* lower, double f, size_t n, double* out);

// (77 R + 150 G + 29 B) >> 8 of each pixel.
Luma LumaOf(const img::RGB& picture);
// The same into luma, which keeps its storage when it has room.
void LumaInto(const img::RGB& picture, Luma& luma);

}  // namespace tavrel::lock
