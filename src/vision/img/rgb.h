// The packed 8-bit RGB picture all vision code works on.
//
// Pixel (x, y) is at byte 3*(y*w + x) in the order R, G, B, rows top first
// without padding. The buffer always holds exactly 3*w*h bytes: the only ways
// to make a picture check that (FromPixels, Black), and a moved-from picture
// is the empty one, so no operation can be handed a buffer that does not
// match its size. The empty picture has w = h = 0.
//
// Every operation is pure: it never changes the picture and allocates its
// result. A picture is a value: one thread may change it, many may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "vision/img/affine.h"
#include "vision/img/rect.h"

namespace tavrel::img {

// The longest side any picture may have, so that sizes and byte counts never
// overflow in 64 bits.
inline constexpr int64_t kMaxSide = int64_t{1} << 30;

// 3*w*h, or nullopt when a side is negative or above kMaxSide.
std::optional<size_t> RgbBytes(int64_t w, int64_t h);

class RGB {
 public:
  RGB() = default;  // the empty picture
  RGB(RGB&& o) noexcept;
  RGB& operator=(RGB&& o) noexcept;
  RGB(const RGB&) = delete;  // copies are explicit: Clone
  RGB& operator=(const RGB&) = delete;

  // Takes the buffer; nullopt unless it holds exactly 3*w*h bytes.
  static std::optional<RGB> FromPixels(int64_t w, int64_t h, base::Bytes pix);
  // An all-black picture; a side of 0 keeps the other (no pixels); a negative
  // side or a size whose byte count overflows gives the empty picture.
  static RGB Black(int64_t w, int64_t h);

  int64_t w() const { return w_; }
  int64_t h() const { return h_; }
  bool empty() const { return pix_.empty(); }
  std::span<const uint8_t> pix() const { return pix_; }
  std::span<uint8_t> mutable_pix() { return pix_; }
  // Hands the buffer over (for recycling) and leaves the empty picture.
  base::Bytes Release() &&;

  RGB Clone() const;
  // The box truncated to whole pixels (not rounded outwards) and clipped;
  // the empty picture when nothing is left. NaN coordinates crop to empty.
  RGB Crop(Rect box) const;
  // Bilinear when neither axis shrinks by more than 2, else box averaging on
  // both axes. A zero side (source or target) gives a black picture of the
  // requested size; a negative target side the empty picture.
  RGB Resize(int64_t w, int64_t h) const;
  // Destination pixel (i, j) is the bilinear sample at t.Apply(i, j), black
  // when that lies more than half a pixel outside. A target side <= 0 gives
  // the empty picture.
  RGB Warp(const Affine& t, int64_t w, int64_t h) const;
  // One byte per pixel: (77 R + 150 G + 29 B) >> 8.
  base::Bytes Luma() const;
  // The same into out, which keeps its storage when it has room.
  void LumaInto(base::Bytes& out) const;
  // 8-bit RGBA, alpha 255, 4*w*h bytes.
  base::Bytes ToImage() const;

 private:
  RGB(int64_t w, int64_t h, base::Bytes pix) : w_(w), h_(h), pix_(std::move(pix)) {}

  int64_t w_ = 0;
  int64_t h_ = 0;
  base::Bytes pix_;
};

}  // namespace tavrel::img
