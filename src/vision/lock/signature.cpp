#include "vision/lock/signature.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>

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

namespace {

// Four sampled pixels at a time, lane by lane the scalar expressions.
typedef double Lanes __attribute__((vector_size(32)));
typedef int64_t Mask __attribute__((vector_size(32)));
typedef float Floats __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;
// Sampled pixels of one row: fewer than 2 * kColumns (a box narrower than
// that takes every pixel, a wider one every step-th of at most ~1.5 kColumns).
constexpr size_t kMaxRow = 2 * kColumns;

// One row of sampled pixels: their gained channels in, and where each one's
// colour goes out: weight (1 - f) w to bin k and f w to the next, and w
// to the total, for the position k + f; nothing unless `use`.
struct Row {
  std::array<double, kMaxRow> r, g, b;
  std::array<int64_t, kMaxRow> bin, use;
  std::array<float, kMaxRow> low, high;
  std::array<double, kMaxRow> weight;
};

// The hues of the first n pixels (and whatever the rest of their last four
// holds). The sixth of the red sector is fmod((g - b) / c, 6) as the
// formula goes, which is the quotient itself: |g - b| <= c.
__attribute__((target_clones("avx2", "default"))) void Hues(Row& row, size_t n) {
  for (size_t k = 0; k < n; k += kLanes) {
    Lanes r, g, b;
    std::memcpy(&r, &row.r[k], sizeof r);
    std::memcpy(&g, &row.g[k], sizeof g);
    std::memcpy(&b, &row.b[k], sizeof b);
    const Lanes hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const Lanes lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
    const Lanes c = hi - lo, sat = c / hi;
    const Mask red = r == hi, green = g == hi;
    const Lanes q = (red ? g - b : green ? b - r : r - g) / c;
    const Lanes two = {2, 2, 2, 2}, four = {4, 4, 4, 4};
    Lanes sixth = red ? q : q + (green ? two : four);
    sixth = sixth < 0 ? sixth + 6 : sixth;
    const Lanes pos = sixth / 6 * kHueBins;
    Lanes f;
    for (size_t l = 0; l < kLanes; ++l) f[l] = pos[l] - std::floor(pos[l]);
    const Lanes weight = sat * sat;
    const Floats low = __builtin_convertvector((1 - f) * weight, Floats);
    const Floats high = __builtin_convertvector(f * weight, Floats);
    // int(pos) % kHueBins for 0 <= pos <= kHueBins.
    Mask bin = __builtin_convertvector(pos, Mask);
    bin = bin >= kHueBins ? bin - kHueBins : bin;
    const Mask use = hi >= kMinBright && sat >= kMinSat;
    std::memcpy(&row.bin[k], &bin, sizeof bin);
    std::memcpy(&row.use[k], &use, sizeof use);
    std::memcpy(&row.low[k], &low, sizeof low);
    std::memcpy(&row.high[k], &high, sizeof high);
    std::memcpy(&row.weight[k], &weight, sizeof weight);
  }
}

// Adds the first n pixels of the row to the bins and returns the total
// with their weights: pixel by pixel in order, each sum the formula's own.
// A run of pixels of one bin keeps the sums of its two bins in registers.
double AddRow(const Row& row, size_t n, double total, std::array<float, kHueBins>& hue) {
  for (size_t k = 0; k < n;) {
    if (!row.use[k]) {
      ++k;
      continue;
    }
    const size_t bin = size_t(row.bin[k]), next = (bin + 1) % kHueBins;
    float lo = hue[bin], hi = hue[next];
    for (; k < n; ++k) {
      if (!row.use[k]) continue;
      if (size_t(row.bin[k]) != bin) break;
      lo += row.low[k];
      hi += row.high[k];
      total += row.weight[k];
    }
    hue[bin] = lo;
    hue[next] = hi;
  }
  return total;
}

}  // namespace

Signature SignatureOf(const img::RGB& pic, const Luma& luma, bool night, const Rect& box, const Gains& gains) {
  Signature s;
  SignatureInto(pic, luma, night, box, gains, s);
  return s;
}

void SignatureInto(const img::RGB& pic, const Luma& luma, bool night, const Rect& box, const Gains& gains,
                   Signature& s) {
  s.grad.resize(kDescriptorSize);
  DescriptorInto(luma, box.x0, box.y0, box.x1, box.y1, s.grad.data());
  s.hue.clear();
  s.chroma = 0;
  if (night || pic.empty()) return;
  const int64_t w = pic.w(), h = pic.h();
  // Clamped before the cast: NaN and far-out boxes never reach an integer.
  const int64_t x0 = int64_t(img::ClampCoord(double(box.x0) * double(w), w));
  const int64_t y0 = int64_t(img::ClampCoord(double(box.y0) * double(h), h));
  const int64_t x1 = int64_t(img::ClampCoord(double(box.x1) * double(w), w));
  const int64_t y1 = int64_t(img::ClampCoord(double(box.y1) * double(h), h));
  const int64_t step = std::max<int64_t>((x1 - x0) / kColumns, 1);
  // Each channel's gained values: the products the formula takes.
  std::array<std::array<double, 256>, 3> gained;
  for (size_t c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) gained[c][size_t(v)] = double(gains[c]) * v;
  }
  const auto pix = pic.pix();
  std::array<float, kHueBins> hue{};
  double total = 0;
  int64_t count = 0;
  // Rows go through three steps, each a row behind the one before: read,
  // hues, sums. A step then never waits for what the step before it has
  // only just stored.
  std::array<Row, 2> rows{};
  std::array<size_t, 2> sizes{};
  auto read = [&](int64_t y, Row& row) {
    size_t n = 0;
    for (int64_t x = x0; x < x1; x += step, ++n) {
      const uint8_t* p = pix.data() + (y * w + x) * 3;
      row.r[n] = gained[0][p[0]];
      row.g[n] = gained[1][p[1]];
      row.b[n] = gained[2][p[2]];
    }
    assert(n <= kMaxRow);
    count += int64_t(n);
    return n;
  };
  if (y0 < y1) sizes[0] = read(y0, rows[0]);
  size_t t = 0;
  for (int64_t y = y0; y < y1; y += step, ++t) {
    if (y + step < y1) sizes[(t + 1) % 2] = read(y + step, rows[(t + 1) % 2]);
    Hues(rows[t % 2], sizes[t % 2]);
    if (t > 0) total = AddRow(rows[(t - 1) % 2], sizes[(t - 1) % 2], total, hue);
  }
  if (t > 0) total = AddRow(rows[(t - 1) % 2], sizes[(t - 1) % 2], total, hue);
  if (total > 0) {
    for (float& v : hue) v = float(v / total);
  }
  s.hue.assign(hue.begin(), hue.end());
  s.chroma = float(total / double(std::max<int64_t>(count, 1)));
}

namespace {

// Match, given the Similarity g of the two signatures' gradients.
float MatchWith(const Signature& stored, const Signature& seen, float g) {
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

}  // namespace

float Match(const Signature& stored, const Signature& seen) {
  return MatchWith(stored, seen, Similarity(stored.grad, seen.grad));
}

float BestMatch(std::span<const Signature> stored, const Signature& seen, bool gradients_only) {
  // Eight gradient similarities at a time, their sums side by side.
  constexpr size_t kBatch = 8;
  std::array<std::span<const float>, kBatch> grads;
  std::array<float, kBatch> g;
  float best = 0;
  for (size_t from = 0; from < stored.size(); from += kBatch) {
    const size_t n = std::min(kBatch, stored.size() - from);
    for (size_t k = 0; k < n; ++k) grads[k] = stored[from + k].grad;
    Similarities(seen.grad, std::span(grads.data(), n), g.data());
    for (size_t k = 0; k < n; ++k) best = std::max(best, gradients_only ? g[k] : MatchWith(stored[from + k], seen, g[k]));
  }
  return best;
}

}  // namespace tavrel::lock
