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

}  // namespace

std::vector<float> Descriptor(const Luma& luma, float x0, float y0, float x1, float y1) {
  const double width = double(luma.w()), height = double(luma.h());
  const double cw = double(x1 - x0) * width / kCells, ch = double(y1 - y0) * height / kCells;
  const double ax = width * double(x0), ay = height * double(y0);
  std::array<std::array<double, kGrid>, kGrid> g;
  for (int i = 0; i < kGrid; ++i) {
    for (int j = 0; j < kGrid; ++j) g[size_t(i)][size_t(j)] = luma.At(ax + cw * (j - 0.5), ay + ch * (i - 0.5));
  }
  std::array<std::array<double, kValues>, kBlocks * kBlocks> hist{};
  std::array<double, kBlocks * kBlocks> energy{};
  for (int i = 1; i <= kCells; ++i) {
    for (int j = 1; j <= kCells; ++j) {
      const double gx = g[size_t(i)][size_t(j + 1)] - g[size_t(i)][size_t(j - 1)];
      const double gy = g[size_t(i + 1)][size_t(j)] - g[size_t(i - 1)][size_t(j)];
      const double m = std::hypot(gx, gy);
      if (m == 0) continue;
      double a = std::atan2(gy, gx);
      if (a < 0) a += std::numbers::pi;  // orientation without sign
      int bin = int(a / std::numbers::pi * kBins);
      if (bin > kBins - 1) bin = kBins - 1;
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
