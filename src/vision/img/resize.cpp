#include "vision/img/resize.h"

#include <algorithm>
#include <vector>

#include "vision/img/bilinear.h"
#include "vision/img/resize_box.h"

namespace tavrel::img {
namespace {

void CentreTaps(int64_t dst, int64_t src, double scale, std::vector<Tap>& taps) {
  taps.resize(static_cast<size_t>(dst));
  for (int64_t i = 0; i < dst; ++i) taps[size_t(i)] = TapAt((double(i) + 0.5) * scale - 0.5, src);
}

// Every destination pixel sampled at its centre's source position. Each
// thread keeps its column taps from call to call.
void BilinearResize(const RGB& src, uint8_t* dst, int64_t w, int64_t h) {
  const double sx = double(src.w()) / double(w), sy = double(src.h()) / double(h);
  const int64_t stride = src.w() * 3;
  thread_local std::vector<Tap> cols;
  CentreTaps(w, src.w(), sx, cols);
  for (int64_t j = 0; j < h; ++j) {
    const Tap row = TapAt((double(j) + 0.5) * sy - 0.5, src.h());
    for (const Tap& col : cols) {
      SampleRgb(src.pix().data(), stride, col, row, dst);
      dst += 3;
    }
  }
}

}  // namespace

void ResizeInto(const RGB& src, int64_t w, int64_t h, RGB& dst) {
  if (&dst == &src) {
    RGB out;
    ResizeInto(src, w, h, out);
    dst = std::move(out);
    return;
  }
  base::Bytes buf = std::move(dst).Release();
  const auto bytes = RgbBytes(w, h);
  if (!bytes) {  // the empty picture, keeping the buffer for the next call
    buf.clear();
    dst = *RGB::FromPixels(0, 0, std::move(buf));
    return;
  }
  buf.resize(*bytes);
  dst = *RGB::FromPixels(w, h, std::move(buf));
  if (dst.empty()) return;
  if (src.empty()) {  // nothing to sample: black
    std::fill(dst.mutable_pix().begin(), dst.mutable_pix().end(), uint8_t(0));
    return;
  }
  const double sx = double(src.w()) / double(w), sy = double(src.h()) / double(h);
  if (sx <= 2 && sy <= 2) {
    BilinearResize(src, dst.mutable_pix().data(), w, h);
  } else {  // either axis shrinks by more than 2: both axes average boxes
    BoxResize(src.pix().data(), src.w(), src.h(), dst.mutable_pix().data(), w, h);
  }
}

RGB RGB::Resize(int64_t w, int64_t h) const {
  RGB out;
  ResizeInto(*this, w, h, out);
  return out;
}

}  // namespace tavrel::img
