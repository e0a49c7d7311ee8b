#include "vision/img/ycbcr.h"

#include <algorithm>
#include <array>
#include <vector>

#include "vision/img/nv12.h"

namespace tavrel::img {
namespace {

using Table = std::array<uint8_t, 256>;

// Studio range to full range, integer division truncating towards zero.
const Table& LumaTable() {
  static const Table t = [] {
    Table v{};
    for (int i = 0; i < 256; ++i) v[size_t(i)] = uint8_t(std::clamp((255 * i - 3971) / 219, 0, 255));
    return v;
  }();
  return t;
}

const Table& ChromaTable() {
  static const Table t = [] {
    Table v{};
    for (int i = 0; i < 256; ++i) v[size_t(i)] = uint8_t(std::clamp((255 * i - 32528) / 224 + 128, 0, 255));
    return v;
  }();
  return t;
}

// One plane, fixed-point bilinear with 8-bit weights: source samples sw x sh
// spaced `step` bytes apart from `offset`, into dw x dh with row stride
// `dstride`, through `table` after the interpolation.
void Resample(const uint8_t* src, int64_t sw, int64_t sh, int step, int offset, uint8_t* dst, int64_t dstride,
              int64_t dw, int64_t dh, const Table& table) {
  if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return;
  std::vector<int64_t> c0(static_cast<size_t>(dw)), c1(static_cast<size_t>(dw));
  std::vector<uint32_t> wx(static_cast<size_t>(dw));
  for (int64_t i = 0; i < dw; ++i) {
    const double p = std::max(0.0, (double(i) + 0.5) * double(sw) / double(dw) - 0.5);
    const int64_t index = std::min(int64_t(p), sw - 1);
    wx[size_t(i)] = uint32_t((p - double(index)) * 256);
    c0[size_t(i)] = offset + step * index;
    c1[size_t(i)] = offset + step * std::min(index + 1, sw - 1);
  }
  for (int64_t j = 0; j < dh; ++j) {
    const double q = std::max(0.0, (double(j) + 0.5) * double(sh) / double(dh) - 0.5);
    const int64_t r0 = std::min(int64_t(q), sh - 1), r1 = std::min(r0 + 1, sh - 1);
    const uint32_t wy = uint32_t((q - double(r0)) * 256);
    const uint8_t* top = src + r0 * sw * step;
    const uint8_t* bottom = src + r1 * sw * step;
    uint8_t* out = dst + j * dstride;
    for (int64_t i = 0; i < dw; ++i) {
      const uint32_t x = wx[size_t(i)];
      const int64_t a = c0[size_t(i)], b = c1[size_t(i)];
      const uint32_t t = top[a] * (256 - x) + top[b] * x;
      const uint32_t m = bottom[a] * (256 - x) + bottom[b] * x;
      out[i] = table[(t * (256 - wy) + m * wy + 32768) >> 16];
    }
  }
}

}  // namespace

bool YCbCrImage::Consistent() const {
  if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide) return false;
  const auto luma = uint64_t(w) * uint64_t(h), chroma = uint64_t(chroma_w()) * uint64_t(chroma_h());
  return y.size() == luma && cb.size() == chroma && cr.size() == chroma;
}

YCbCrImage NV12::YCbCr(int64_t max_side) const {
  YCbCrImage out;
  out.w = w_;
  out.h = h_;
  const int64_t longer = std::max(w_, h_);
  if (max_side > 0 && max_side < longer) {
    out.w = std::max<int64_t>(2, max_side * w_ / longer);
    out.h = std::max<int64_t>(2, max_side * h_ / longer);
  }
  out.y.resize(size_t(out.w * out.h));
  out.cb.resize(size_t(out.chroma_w() * out.chroma_h()));
  out.cr.resize(out.cb.size());
  const uint8_t* uv = buf_.data() + w_ * h_;
  Resample(buf_.data(), w_, h_, 1, 0, out.y.data(), out.w, out.w, out.h, LumaTable());
  Resample(uv, w_ / 2, h_ / 2, 2, 0, out.cb.data(), out.chroma_w(), out.chroma_w(), out.chroma_h(), ChromaTable());
  Resample(uv, w_ / 2, h_ / 2, 2, 1, out.cr.data(), out.chroma_w(), out.chroma_w(), out.chroma_h(), ChromaTable());
  return out;
}

}  // namespace tavrel::img
