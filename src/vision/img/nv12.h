// The 4:2:0 picture with interleaved chroma that the video decoder can
// deliver: studio range (luma 16..235, chroma 16..240 around 128).
//
// One buffer of w*h*3/2 bytes: the luma plane (w*h, row stride w), then h/2
// chroma rows of w bytes, Cb at even and Cr at odd offsets, one pair per 2x2
// luma block. Sides are even. The buffer always has that length: FromBuffer
// checks it and a moved-from picture is the empty one.
//
// Operations are pure and allocate their result; a picture is a value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/img/ycbcr.h"

namespace tavrel::img {

// w*h*3/2, or nullopt when a side is negative, odd or above kMaxSide.
std::optional<size_t> Nv12Bytes(int64_t w, int64_t h);

class NV12 {
 public:
  NV12() = default;  // the empty picture
  NV12(NV12&& o) noexcept;
  NV12& operator=(NV12&& o) noexcept;
  NV12(const NV12&) = delete;
  NV12& operator=(const NV12&) = delete;

  // Takes the buffer; nullopt unless the sides are even and not negative and
  // the buffer holds exactly w*h*3/2 bytes.
  static std::optional<NV12> FromBuffer(int64_t w, int64_t h, base::Bytes buffer);

  int64_t w() const { return w_; }
  int64_t h() const { return h_; }
  std::span<const uint8_t> y() const;
  std::span<const uint8_t> uv() const;
  std::span<const uint8_t> buffer() const { return buf_; }
  std::span<uint8_t> mutable_buffer() { return buf_; }
  // Hands the buffer over (for recycling) and leaves the empty picture.
  base::Bytes Release() &&;

  // The box converted to RGB with the BT.601 studio-range integer
  // coefficients; the far edges are rounded up (unlike Crop of RGB). A box
  // with nothing left gives a picture with that side 0; NaN crops to empty.
  img::RGB CropRGB(Rect box) const;
  // CropRGB of the whole picture.
  img::RGB RGB() const;
  // Full range, scaled down (fixed-point bilinear) so that the longer side
  // is at most max_side (sides not below 2); max_side <= 0, or one not below
  // the longer side, keeps the size.
  YCbCrImage YCbCr(int64_t max_side) const;

 private:
  NV12(int64_t w, int64_t h, base::Bytes buf) : w_(w), h_(h), buf_(std::move(buf)) {}

  int64_t w_ = 0;
  int64_t h_ = 0;
  base::Bytes buf_;
};

}  // namespace tavrel::img
