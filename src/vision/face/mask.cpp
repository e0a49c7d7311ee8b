#include <algorithm>
#include <array>
#include <cmath>

#include "vision/face/embedder.h"

namespace tavrel::vision::face {

namespace {

// Across the nose below the eyes (the first five), then round the jaw and
// chin, in aligned-crop pixels.
constexpr std::array<img::Point, 12> kMask{{{12, 58},
                                            {34, 60},
                                            {56, 57},
                                            {78, 60},
                                            {100, 58},
                                            {99, 80},
                                            {90, 99},
                                            {74, 111},
                                            {56, 114},
                                            {38, 111},
                                            {22, 99},
                                            {13, 80}}};
constexpr double kMaskGrey = 128;

// Even-odd rule: an edge counts when exactly one end lies below the point
// and the edge crosses the point's row to its right.
bool Inside(double x, double y) {
  bool in = false;
  for (size_t i = 0, j = kMask.size() - 1; i < kMask.size(); j = i++) {
    const img::Point a = kMask[j], b = kMask[i];
    if ((a.y > y) != (b.y > y) && a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y) > x) in = !in;
  }
  return in;
}

}  // namespace

img::RGB CanonicalMask(const img::RGB& crop) {
  img::RGB out = crop.Clone();
  if (out.empty()) return out;
  double lx = kMask[0].x, hx = lx, ly = kMask[0].y, hy = ly;
  for (const img::Point& p : kMask)
    lx = std::min(lx, p.x), hx = std::max(hx, p.x), ly = std::min(ly, p.y), hy = std::max(hy, p.y);
  const int64_t x0 = std::max<int64_t>(int64_t(lx) - 1, 0), x1 = std::min<int64_t>(int64_t(hx) + 1, crop.w() - 1);
  const int64_t y0 = std::max<int64_t>(int64_t(ly) - 1, 0), y1 = std::min<int64_t>(int64_t(hy) + 1, crop.h() - 1);
  auto px = out.mutable_pix();
  for (int64_t y = y0; y <= y1; ++y) {
    for (int64_t x = x0; x <= x1; ++x) {
      int n = 0;
      for (double dy : {0.25, 0.75})
        for (double dx : {0.25, 0.75}) n += Inside(double(x) + dx, double(y) + dy);
      if (n == 0) continue;
      const double c = 0.25 * n;
      uint8_t* p = &px[size_t(3 * (y * crop.w() + x))];
      for (int ch = 0; ch < 3; ++ch) p[ch] = uint8_t(std::floor(kMaskGrey * c + (1 - c) * p[ch] + 0.5));
    }
  }
  return out;
}

}  // namespace tavrel::vision::face
