// Columns' taps made ready for the samples of many pixel rows, as a search
// over boxes that share their left and right sides asks: the weights of
// each tap's two pixels once, and, where every tap lies within 64 pixels of
// the first, their places as byte offsets, so that a CPU that picks bytes
// by index takes all of a row's pixels at once. A value; one thread may
// change it, many may read it. Allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vision/lock/luma.h"

namespace tavrel::lock {

class RowSampler {
 public:
  // At most Luma::kMaxSampleCols taps.
  void Set(std::span<const Luma::Tap> cols);
  size_t size() const { return n_; }

  // Luma::Across(row, cols, out) of the taps last Set, bit for bit.
  void Across(const Luma& luma, int64_t row, double* out) const;

 private:
  static constexpr size_t kWindow = 64;
  size_t n_ = 0;
  std::array<Luma::Tap, Luma::kMaxSampleCols> cols_;
  // When every tap's pixels lie within kWindow pixels of first_ (window_
  // bytes from it on): their offsets from it, and 1 - f and f of each tap,
  // zeros after the last.
  bool near_ = false;
  int64_t first_ = 0;
  uint64_t window_ = 0;
  std::array<uint8_t, kWindow> at0_{}, at1_{};
  std::array<double, kWindow> upper_{}, lower_{};
};

}  // namespace tavrel::lock
