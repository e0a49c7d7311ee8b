#include "live/mosaic_canvas.h"

#include <algorithm>
#include <cstring>

namespace tavrel::live {
namespace {

// Copies `rows` rows of w bytes; a row near the end of the source plane
// copies only what remains of it.
void CopyRows(std::span<const uint8_t> src, size_t from, size_t src_stride, uint8_t* dst, size_t dst_stride, int rows,
              size_t w) {
  for (int i = 0; i < rows; ++i) {
    const size_t at = from + src_stride * static_cast<size_t>(i);
    if (at >= src.size()) return;
    std::memcpy(dst + dst_stride * static_cast<size_t>(i), src.data() + at, std::min(w, src.size() - at));
  }
}

}  // namespace

Nv12::Nv12(int w, int h) : w_(w), h_(h), bytes_(static_cast<size_t>(w) * h * 3 / 2) {}

void Nv12::Fill(int x, int y, int w, int h, uint8_t luma, uint8_t chroma) {
  for (int row = y; row < y + h; ++row) std::memset(Luma() + static_cast<size_t>(w_) * row + x, luma, w);
  for (int row = y / 2; row < (y + h) / 2; ++row) std::memset(Chroma() + static_cast<size_t>(w_) * row + x, chroma, w);
}

bool Nv12::Blit(int x, int y, int w, int h, int pw, int ph, std::span<const uint8_t> py, std::span<const uint8_t> puv) {
  const auto area = static_cast<size_t>(pw) * static_cast<size_t>(ph);
  if (pw < w || ph < h || py.size() < area || puv.size() < area / 2) return false;
  const size_t dx = static_cast<size_t>((pw - w) / 2) & ~size_t{1};
  const size_t dy = static_cast<size_t>((ph - h) / 2) & ~size_t{1};
  const auto stride = static_cast<size_t>(w_);
  CopyRows(py, dx + pw * dy, pw, Luma() + x + stride * y, stride, h, w);
  CopyRows(puv, dx + pw * (dy / 2), pw, Chroma() + x + stride * (y / 2), stride, h / 2, w);
  return true;
}

}  // namespace tavrel::live
