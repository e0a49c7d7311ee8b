#include "vision/pose/planar.h"

#include <cassert>
#include <vector>

#include "vision/img/bilinear.h"

namespace tavrel::vision::pose {
namespace {

struct Axis {
  img::Tap tap;
  bool inside = false;
};

// One coordinate's taps, or outside when more than half a pixel off the
// picture (written so that NaN is outside), as Warp decides per pixel.
Axis AxisAt(double pos, int64_t n) {
  Axis a;
  a.inside = pos >= -0.5 && pos <= double(n) - 0.5;
  if (a.inside) a.tap = img::TapAt(pos, n);
  return a;
}

}  // namespace

void WarpPlanar(const img::RGB& pic, const img::Affine& t, int w, int h, const ChannelTable& table,
                std::span<float> out) {
  assert(t.b == 0 && t.d == 0 && !pic.empty() && w > 0 && h > 0 && out.size() == size_t(3) * w * h);
  // With b = d = 0, Apply(u, v) gives x from u alone and y from v alone,
  // bit for bit as Warp computes them per pixel.
  std::vector<Axis> cols(static_cast<size_t>(w)), rows(static_cast<size_t>(h));
  for (int u = 0; u < w; ++u) cols[size_t(u)] = AxisAt(t.Apply(u, 0).x, pic.w());
  for (int v = 0; v < h; ++v) rows[size_t(v)] = AxisAt(t.Apply(0, v).y, pic.h());
  const size_t plane = size_t(w) * size_t(h);
  float* r = out.data();
  float* g = r + plane;
  float* b = g + plane;
  const uint8_t* pix = pic.pix().data();
  const int64_t stride = pic.w() * 3;
  for (const Axis& row : rows) {
    for (const Axis& col : cols) {
      uint8_t px[3] = {0, 0, 0};
      if (row.inside && col.inside) img::SampleRgb(pix, stride, col.tap, row.tap, px);
      *r++ = table.v[0][px[0]];
      *g++ = table.v[1][px[1]];
      *b++ = table.v[2][px[2]];
    }
  }
}

}  // namespace tavrel::vision::pose
