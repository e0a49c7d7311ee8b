#include <algorithm>
#include <vector>

#include "vision/img/bilinear.h"
#include "vision/img/rgb.h"

namespace tavrel::img {
namespace {

// Box averaging: the source span [lo, hi) of destination index i.
struct Span {
  int64_t lo = 0;
  int64_t hi = 0;
};

std::vector<Span> BoxSpans(int64_t dst, int64_t src, double scale) {
  std::vector<Span> spans(static_cast<size_t>(dst));
  for (int64_t i = 0; i < dst; ++i) {
    const int64_t lo = int64_t(double(i) * scale);
    int64_t hi = int64_t(double(i + 1) * scale);
    if (hi < lo + 1) hi = lo + 1;
    if (hi > src) hi = src;
    spans[size_t(i)] = {lo, hi};
  }
  return spans;
}

std::vector<Tap> CentreTaps(int64_t dst, int64_t src, double scale) {
  std::vector<Tap> taps(static_cast<size_t>(dst));
  for (int64_t i = 0; i < dst; ++i) taps[size_t(i)] = TapAt((double(i) + 0.5) * scale - 0.5, src);
  return taps;
}

// Box averaging into h rows of cols.size() pixels: each channel the sum
// over the box divided by its pixel count, truncating.
template <typename Sum>
void BoxAverage(const uint8_t* src, int64_t src_w, int64_t src_h, const std::vector<Span>& cols, int64_t h, double sy,
                uint8_t* dst) {
  const int64_t stride = src_w * 3;
  for (int64_t j = 0; j < h; ++j) {
    const int64_t y0 = int64_t(double(j) * sy);
    const int64_t y1 = std::min(src_h, std::max(int64_t(double(j + 1) * sy), y0 + 1));
    for (const Span& col : cols) {
      Sum r = 0, g = 0, b = 0;
      for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* p = src + y * stride + col.lo * 3;
        for (int64_t x = col.lo; x < col.hi; ++x, p += 3) {
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      const Sum n = Sum((y1 - y0) * (col.hi - col.lo));
      dst[0] = uint8_t(r / n);
      dst[1] = uint8_t(g / n);
      dst[2] = uint8_t(b / n);
      dst += 3;
    }
  }
}

}  // namespace

RGB RGB::Resize(int64_t w, int64_t h) const {
  RGB out = Black(w, h);
  if (out.pix_.empty() || pix_.empty()) return out;
  const double sx = double(w_) / double(w), sy = double(h_) / double(h);
  uint8_t* dst = out.pix_.data();
  const int64_t stride = w_ * 3;
  if (sx <= 2 && sy <= 2) {
    const std::vector<Tap> cols = CentreTaps(w, w_, sx);
    for (int64_t j = 0; j < h; ++j) {
      const Tap row = TapAt((double(j) + 0.5) * sy - 0.5, h_);
      for (const Tap& col : cols) {
        SampleRgb(pix_.data(), stride, col, row, dst);
        dst += 3;
      }
    }
    return out;
  }
  const std::vector<Span> cols = BoxSpans(w, w_, sx);
  // 32-bit sums and divisions, several times faster than 64-bit ones, hold
  // any box of fewer than 2^32 / 255 pixels.
  if ((sx + 2) * (sy + 2) * 255 < 4294967296.0) {
    BoxAverage<uint32_t>(pix_.data(), w_, h_, cols, h, sy, dst);
  } else {
    BoxAverage<uint64_t>(pix_.data(), w_, h_, cols, h, sy, dst);
  }
  return out;
}

}  // namespace tavrel::img
