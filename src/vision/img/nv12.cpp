#include "vision/img/nv12.h"

#include <algorithm>

#include "vision/img/clamp.h"

namespace tavrel::img {
namespace {

uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The far edge rounded up as the box is meant to cover a partial pixel:
// clamped first, so NaN and huge values never reach the cast.
int64_t FarEdge(float v, int64_t side) {
  const float clamped = float(ClampCoord(v, side));
  return std::min(side, int64_t(clamped + 0.999f));
}

}  // namespace

std::optional<size_t> Nv12Bytes(int64_t w, int64_t h) {
  if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide || w % 2 != 0 || h % 2 != 0) return std::nullopt;
  return size_t(w) * size_t(h) / 2 * 3;
}

NV12::NV12(NV12&& o) noexcept : w_(o.w_), h_(o.h_), buf_(std::move(o.buf_)) {
  o.w_ = o.h_ = 0;
  o.buf_.clear();
}

NV12& NV12::operator=(NV12&& o) noexcept {
  if (this != &o) {
    w_ = o.w_;
    h_ = o.h_;
    buf_ = std::move(o.buf_);
    o.w_ = o.h_ = 0;
    o.buf_.clear();
  }
  return *this;
}

std::optional<NV12> NV12::FromBuffer(int64_t w, int64_t h, base::Bytes buffer) {
  const auto n = Nv12Bytes(w, h);
  if (!n || buffer.size() != *n) return std::nullopt;
  return NV12(w, h, std::move(buffer));
}

std::span<const uint8_t> NV12::y() const { return std::span<const uint8_t>(buf_).first(size_t(w_ * h_)); }

std::span<const uint8_t> NV12::uv() const { return std::span<const uint8_t>(buf_).subspan(size_t(w_ * h_)); }

base::Bytes NV12::Release() && {
  base::Bytes out = std::move(buf_);
  buf_.clear();
  w_ = h_ = 0;
  return out;
}

img::RGB NV12::CropRGB(Rect box) const {
  const int64_t x0 = int64_t(ClampCoord(box.x0, w_)), y0 = int64_t(ClampCoord(box.y0, h_));
  const int64_t x1 = FarEdge(box.x1, w_), y1 = FarEdge(box.y1, h_);
  const int64_t w = std::max<int64_t>(0, x1 - x0), h = std::max<int64_t>(0, y1 - y0);
  img::RGB out = img::RGB::Black(w, h);
  uint8_t* dst = out.mutable_pix().data();
  const uint8_t* luma = buf_.data();
  const uint8_t* chroma = buf_.data() + w_ * h_;
  for (int64_t i = 0; i < h; ++i) {
    const uint8_t* yrow = luma + (y0 + i) * w_;
    const uint8_t* crow = chroma + ((y0 + i) / 2) * w_;
    for (int64_t x = x0; x < x0 + w; ++x, dst += 3) {
      // BT.601 studio range with the offsets 16 and 128 and the rounding
      // term 128 folded into the constants; >> is arithmetic.
      const int y = yrow[x], cb = crow[x & ~int64_t{1}], cr = crow[x | 1];
      dst[0] = Clamp255((298 * y + 409 * cr - 56992) >> 8);
      dst[1] = Clamp255((298 * y - 100 * cb - 208 * cr + 34784) >> 8);
      dst[2] = Clamp255((298 * y + 516 * cb - 70688) >> 8);
    }
  }
  return out;
}

img::RGB NV12::RGB() const { return CropRGB(Rect{0, 0, float(w_), float(h_)}); }

}  // namespace tavrel::img
