#include "vision/img/rgb.h"

#include <cstring>

#include "vision/img/channels.h"
#include "vision/img/clamp.h"

namespace tavrel::img {

std::optional<size_t> RgbBytes(int64_t w, int64_t h) {
  if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  return size_t(w) * size_t(h) * 3;
}

RGB::RGB(RGB&& o) noexcept : w_(o.w_), h_(o.h_), pix_(std::move(o.pix_)) {
  o.w_ = o.h_ = 0;
  o.pix_.clear();
}

RGB& RGB::operator=(RGB&& o) noexcept {
  if (this != &o) {
    w_ = o.w_;
    h_ = o.h_;
    pix_ = std::move(o.pix_);
    o.w_ = o.h_ = 0;
    o.pix_.clear();
  }
  return *this;
}

std::optional<RGB> RGB::FromPixels(int64_t w, int64_t h, base::Bytes pix) {
  const auto n = RgbBytes(w, h);
  if (!n || pix.size() != *n) return std::nullopt;
  return RGB(w, h, std::move(pix));
}

RGB RGB::Black(int64_t w, int64_t h) {
  const auto n = RgbBytes(w, h);
  if (!n) return RGB();
  return RGB(w, h, base::Bytes(*n));
}

base::Bytes RGB::Release() && {
  base::Bytes out = std::move(pix_);
  pix_.clear();
  w_ = h_ = 0;
  return out;
}

RGB RGB::Clone() const { return RGB(w_, h_, pix_); }

RGB RGB::Crop(Rect box) const {
  // Clamped before truncation, so NaN and huge values never reach the cast.
  const int64_t x0 = int64_t(ClampCoord(box.x0, w_)), y0 = int64_t(ClampCoord(box.y0, h_));
  const int64_t x1 = int64_t(ClampCoord(box.x1, w_)), y1 = int64_t(ClampCoord(box.y1, h_));
  const int64_t w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0) return RGB();
  RGB out = Black(w, h);
  for (int64_t y = 0; y < h; ++y) {
    std::memcpy(out.pix_.data() + y * w * 3, pix_.data() + ((y0 + y) * w_ + x0) * 3, size_t(w) * 3);
  }
  return out;
}

namespace {

typedef uint16_t Words16 __attribute__((vector_size(32)));

// (77 R + 150 G + 29 B) >> 8 of n packed pixels, sixteen at a time,
// weighed in 16 bits, where the sum (at most 256 * 255) fits. The same
// integers in every clone.
__attribute__((target_clones("avx2", "default"))) void LumaOf(const uint8_t* p, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16, p += 48) {
    const auto [r, g, bl] = Channels16(p);
    const Words16 y = (77 * __builtin_convertvector(r, Words16) + 150 * __builtin_convertvector(g, Words16) +
                       29 * __builtin_convertvector(bl, Words16)) >>
                      8;
    const Bytes16 v = __builtin_convertvector(y, Bytes16);
    std::memcpy(out + i, &v, 16);
  }
  for (; i < n; ++i, p += 3) out[i] = uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
}

}  // namespace

base::Bytes RGB::Luma() const {
  base::Bytes out;
  LumaInto(out);
  return out;
}

void RGB::LumaInto(base::Bytes& out) const {
  out.resize(size_t(w_ * h_));
  LumaOf(pix_.data(), out.size(), out.data());
}

base::Bytes RGB::ToImage() const {
  base::Bytes out(size_t(w_ * h_) * 4);
  const uint8_t* p = pix_.data();
  for (size_t i = 0; i < out.size(); i += 4, p += 3) {
    out[i] = p[0];
    out[i + 1] = p[1];
    out[i + 2] = p[2];
    out[i + 3] = 255;
  }
  return out;
}

}  // namespace tavrel::img
