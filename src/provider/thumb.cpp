#include "provider/thumb.h"

#include <cmath>
#include <cstdlib>

namespace tavrel::provider {
namespace {

// Mean |a(x, y) - b(x + dx, y + dy)| over the overlap; 255 without one.
double ShiftedDiff(const Thumb& a, const Thumb& b, int dx, int dy) {
  int64_t sum = 0, n = 0;
  for (int y = 0; y < a.h; ++y) {
    const int by = y + dy;
    if (by < 0 || by >= a.h) continue;
    for (int x = 0; x < a.w; ++x) {
      const int bx = x + dx;
      if (bx < 0 || bx >= a.w) continue;
      sum += std::abs(int(a.pix[size_t(y) * size_t(a.w) + size_t(x)]) - int(b.pix[size_t(by) * size_t(a.w) + size_t(bx)]));
      ++n;
    }
  }
  return n == 0 ? 255.0 : double(sum) / double(n);
}

double Round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

std::optional<Comparison> Compare(const Thumb& a, const Thumb& b) {
  if (a.w != b.w || a.h != b.h || a.w <= 0 || a.h <= 0 || a.pix.size() != size_t(a.w) * size_t(a.h) ||
      b.pix.size() != a.pix.size())
    return std::nullopt;
  const double base = ShiftedDiff(a, b, 0, 0);
  double best = base;
  int best_dx = 0, best_dy = 0;
  for (int dy = -(a.h / 6); dy <= a.h / 6; ++dy) {
    for (int dx = -(a.w / 6); dx <= a.w / 6; ++dx) {
      const double f = ShiftedDiff(a, b, dx, dy);
      if (f < best - 0.05 || (f <= best + 0.05 && std::abs(dx) + std::abs(dy) < std::abs(best_dx) + std::abs(best_dy))) {
        best = f;
        best_dx = dx;
        best_dy = dy;
      }
    }
  }
  return Comparison{Round2(base), best_dx, best_dy, Round2(best)};
}

json::Json ToJson(const Comparison& c) {
  return {{"diff", c.diff}, {"dx", c.dx}, {"dy", c.dy}, {"shifted_diff", c.shifted_diff}};
}

}  // namespace tavrel::provider
