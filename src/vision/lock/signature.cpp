#include "vision/lock/signature.h"

#include <algorithm>
#include <cmath>

#include "vision/img/clamp.h"
#include "vision/lock/descriptor.h"

namespace tavrel::lock {
namespace {

// About 48 columns per box whatever its width, the same step down the rows.
constexpr int64_t kColumns = 48;
// Darker pixels and weaker colours carry no reliable hue.
constexpr double kMinBright = 30;
constexpr double kMinSat = 0.25;
// Colour weighs fully from this mean squared saturation on.
constexpr float kVivid = 0.04f;
// Below this colourfulness ratio the colour comparison is scaled down.
constexpr float kChromaRatio = 0.4f;

}  // namespace

Gains GreyWorld(const img::RGB& pic) {
  const auto pix = pic.pix();
  double sum[3] = {0, 0, 0};
  // Every 11th pixel: 33 bytes apart.
  for (size_t o = 0; o + 2 < pix.size(); o += 33) {
    sum[0] += pix[o];
    sum[1] += pix[o + 1];
    sum[2] += pix[o + 2];
  }
  if (!(sum[0] > 0) || !(sum[1] > 0) || !(sum[2] > 0)) return {1, 1, 1};
  const double m = (sum[0] + sum[1] + sum[2]) / 3;
  return {float(m / sum[0]), float(m / sum[1]), float(m / sum[2])};
}

Signature SignatureOf(const img::RGB& pic, const Luma& luma, bool night, const Rect& box, const Gains& gains) {
  Signature s;
  s.grad = Descriptor(luma, box.x0, box.y0, box.x1, box.y1);
  if (night || pic.empty()) return s;
  const int64_t w = pic.w(), h = pic.h();
  // Clamped before the cast: NaN and far-out boxes never reach an integer.
  const int64_t x0 = int64_t(img::ClampCoord(double(box.x0) * double(w), w));
  const int64_t y0 = int64_t(img::ClampCoord(double(box.y0) * double(h), h));
  const int64_t x1 = int64_t(img::ClampCoord(double(box.x1) * double(w), w));
  const int64_t y1 = int64_t(img::ClampCoord(double(box.y1) * double(h), h));
  const int64_t step = std::max<int64_t>((x1 - x0) / kColumns, 1);
  const auto pix = pic.pix();
  std::vector<float> hue(kHueBins, 0.0f);
  double total = 0;
  int64_t count = 0;
  for (int64_t y = y0; y < y1; y += step) {
    for (int64_t x = x0; x < x1; x += step) {
      const uint8_t* p = pix.data() + (y * w + x) * 3;
      const double r = double(gains[0]) * p[0], g = double(gains[1]) * p[1], b = double(gains[2]) * p[2];
      ++count;
      const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
      if (hi < kMinBright) continue;
      const double c = hi - lo, sat = c / hi;
      if (sat < kMinSat) continue;
      double sixth;
      if (r == hi) {
        sixth = std::fmod((g - b) / c, 6.0);
      } else if (g == hi) {
        sixth = (b - r) / c + 2;
      } else {
        sixth = (r - g) / c + 4;
      }
      if (sixth < 0) sixth += 6;
      const double pos = sixth / 6 * kHueBins;
      const int k = int(pos) % kHueBins;
      const double f = pos - std::floor(pos);
      const double wgt = sat * sat;
      hue[size_t(k)] += float((1 - f) * wgt);
      hue[size_t((k + 1) % kHueBins)] += float(f * wgt);
      total += wgt;
    }
  }
  if (total > 0) {
    for (float& v : hue) v = float(v / total);
  }
  s.hue = std::move(hue);
  s.chroma = float(total / double(std::max<int64_t>(count, 1)));
  return s;
}

float Match(const Signature& stored, const Signature& seen) {
  const float g = Similarity(stored.grad, seen.grad);
  if (stored.hue.empty() || seen.hue.empty() || stored.hue.size() != seen.hue.size()) return g;
  float inter = 0;
  for (size_t i = 0; i < stored.hue.size(); ++i) inter += std::min(stored.hue[i], seen.hue[i]);
  const float cmax = std::max(stored.chroma, seen.chroma);
  const float wc = 0.5f * std::min(1.0f, cmax / kVivid);
  if (cmax > 0) {
    const float ratio = std::min(stored.chroma, seen.chroma) / cmax;
    if (ratio < kChromaRatio) inter *= ratio / kChromaRatio;
  }
  return g * (1 - wc) + inter * wc;
}

}  // namespace tavrel::lock
