#include "vision/lock/descriptor.h"

#include <array>
#include <cmath>
#include <numbers>

namespace tavrel::lock {
namespace {

constexpr int kCells = 32;         // cells across and down the box
constexpr int kGrid = kCells + 2;  // with half a cell outside on each side
constexpr int kBlockCells = 4;     // 4 x 4 cells per block
constexpr int kBlocks = kCells / kBlockCells;
constexpr int kBins = 9;
constexpr int kValues = kBins + 1;
// A block whose mean gradient is below this many grey levels counts as flat.
constexpr double kFlatMean = 12;

// cos and sin of the bin edges k pi / 9, k = 1..8 (20, 40, ... 160
// degrees), written out so that no libm routine takes part.
constexpr double kEdgeCos[kBins - 1] = {0.93969262078590838,  0.76604444311897804,  0.5,
                                        0.17364817766693035,  -0.17364817766693035, -0.5,
                                        -0.76604444311897804, -0.93969262078590838};
constexpr double kEdgeSin[kBins - 1] = {0.34202014332566873, 0.64278760968653933, 0.86602540378443865,
                                        0.98480775301220806, 0.98480775301220806, 0.86602540378443865,
                                        0.64278760968653933, 0.34202014332566873};

// int(a / pi * 9), at most 8, for the unsigned orientation a in [0, pi] of
// (gx, gy): counted from the side of each bin edge the gradient lies on,
// with basic arithmetic only. libm's atan2 is built differently for CPUs
// with and without FMA, and a stored descriptor must not change with the
// machine. A horizontal gradient pointing left has a = pi: bin 8.
int OrientationBin(double gx, double gy) {
  if (gy < 0) {  // atan2 below 0: the same orientation half a turn on
    gx = -gx;
    gy = -gy;
  }
  if (gy == 0) return gx < 0 ? kBins - 1 : 0;
  int bin = 0;
  for (int k = 0; k < kBins - 1; ++k) bin += kEdgeCos[k] * gy - kEdgeSin[k] * gx >= 0;  // at or past edge k + 1
  return bin;
}

}  // namespace

std::vector<float> Descriptor(const Luma& luma, float x0, float y0, float x1, float y1) {
  const double width = double(luma.w()), height = double(luma.h());
  const double cw = double(x1 - x0) * width / kCells, ch = double(y1 - y0) * height / kCells;
  const double ax = width * double(x0), ay = height * double(y0);
  std::array<std::array<double, kGrid>, kGrid> g;
  std::array<Luma::Tap, kGrid> cols;
  for (int j = 0; j < kGrid; ++j) cols[size_t(j)] = luma.TapX(ax + cw * (j - 0.5));
  for (int i = 0; i < kGrid; ++i) {
    const Luma::Tap row = luma.TapY(ay + ch * (i - 0.5));
    for (int j = 0; j < kGrid; ++j) g[size_t(i)][size_t(j)] = luma.At(cols[size_t(j)], row);
  }
  std::array<std::array<double, kValues>, kBlocks * kBlocks> hist{};
  std::array<double, kBlocks * kBlocks> energy{};
  for (int i = 1; i <= kCells; ++i) {
    for (int j = 1; j <= kCells; ++j) {
      const double gx = g[size_t(i)][size_t(j + 1)] - g[size_t(i)][size_t(j - 1)];
      const double gy = g[size_t(i + 1)][size_t(j)] - g[size_t(i - 1)][size_t(j)];
      // sqrt of the sum of squares is IEEE-exact everywhere, unlike hypot.
      const double m = std::sqrt(gx * gx + gy * gy);
      if (m == 0) continue;
      const int bin = OrientationBin(gx, gy);
      const size_t block = size_t(((i - 1) / kBlockCells) * kBlocks + (j - 1) / kBlockCells);
      hist[block][size_t(bin)] += m;
      energy[block] += m;
    }
  }
  std::vector<float> out(kDescriptorSize);
  for (size_t b = 0; b < hist.size(); ++b) {
    auto& v = hist[b];
    const double e = energy[b];
    if (e / 16 < kFlatMean) v[kBins] = (e + 1) * (kFlatMean - e / 16) / kFlatMean;
    double len = 0;
    for (double x : v) len += x * x;
    len = std::sqrt(len);
    for (size_t k = 0; k < kValues; ++k) out[b * kValues + k] = float(len > 0 ? v[k] / len : v[k]);
  }
  return out;
}

float Similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  float dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot * (1.0f / 64);
}

}  // namespace tavrel::lock
