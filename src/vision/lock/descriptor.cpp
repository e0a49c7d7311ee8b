#include "vision/lock/descriptor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/vector_shuffle.h"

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

// The samples, row after row.
using Grid = std::array<double, size_t(kGrid) * kGrid>;

// The magnitude and orientation bin of the cells of one block row: for
// each cell's place in its block (in row order), the cell of each of the
// 8 blocks side by side, as the blocks take them.
constexpr int kRowCells = kBlockCells * kBlockCells * kBlocks;
struct Cells {
  std::array<double, kRowCells> m;
  std::array<int64_t, kRowCells> bin;
};
constexpr int kRowValues = kBlocks * kValues;  // descriptor values of a block row

// Eight values at a time where the CPU has lanes for them: two blocks'
// cells side by side, or one cell of every block of a row. IEEE operations
// lane by lane, so every value is the one the scalar expression gives.
typedef double Lanes8 __attribute__((vector_size(64)));
typedef int64_t Mask8 __attribute__((vector_size(64)));
typedef float Floats8 __attribute__((vector_size(32)));
constexpr int kLanes8 = 8;
static_assert(kBlocks == kLanes8 && 2 * kBlockCells == kLanes8);

// Cell k of every block from the cells of two blocks side by side in each
// of v[0] ... v[3] (blocks 2q and 2q + 1 in v[q], four cells each): lane b
// of the k-th result is cell k of block b.
template <typename V>
std::array<V, kBlockCells> Transposed(const V* v) {
  using Index [[maybe_unused]] = Mask8;  // the lanes, for GCC
  const V a = TAVREL_SHUFFLE(Index, v[0], v[1], 0, 4, 8, 12, 1, 5, 9, 13);
  const V b = TAVREL_SHUFFLE(Index, v[0], v[1], 2, 6, 10, 14, 3, 7, 11, 15);
  const V c = TAVREL_SHUFFLE(Index, v[2], v[3], 0, 4, 8, 12, 1, 5, 9, 13);
  const V d = TAVREL_SHUFFLE(Index, v[2], v[3], 2, 6, 10, 14, 3, 7, 11, 15);
  return {TAVREL_SHUFFLE(Index, a, c, 0, 1, 2, 3, 8, 9, 10, 11), TAVREL_SHUFFLE(Index, a, c, 4, 5, 6, 7, 12, 13, 14, 15),
          TAVREL_SHUFFLE(Index, b, d, 0, 1, 2, 3, 8, 9, 10, 11), TAVREL_SHUFFLE(Index, b, d, 4, 5, 6, 7, 12, 13, 14, 15)};
}

// The bin is int(a / pi * 9), at most 8, of the unsigned orientation a in
// [0, pi] of (gx, gy), counted from the side of each bin edge the gradient
// lies on, with basic arithmetic only: libm's atan2 is built differently
// for CPUs with and without FMA, and a stored descriptor must not change
// with the machine. A gradient pointing down is the same orientation half
// a turn on. Edge k + 1 is passed when cos_k gy - sin_k gx >= 0. The edges
// past 90 degrees mirror the first four (cos negated exactly, sin equal),
// and so do their products, so with u = |gx| and p_k = cos_k gy - sin_k u
// for the first four: a gradient pointing right (or straight up) passes
// edge k + 1 when p_k >= 0 and none past 90 degrees; one pointing left
// passes the first four and the mirror of edge k + 1 when p_k <= 0. Along
// the x axis that is bin 0, or pointing left bin 8.
//
// g is the first of the block row's six grid rows (its four cell rows and
// one on each side).
__attribute__((target_clones("avx512f", "avx2", "default"))) void Gradients(const double* g, Cells& c) {
  constexpr int kHalf = (kBins - 1) / 2;
  const Mask8 half = Mask8{} + kHalf;
  std::array<Lanes8, kHalf> cosines, sines;
  for (int k = 0; k < kHalf; ++k) {
    cosines[size_t(k)] = Lanes8{} + kEdgeCos[k];
    sines[size_t(k)] = Lanes8{} + kEdgeSin[k];
  }
  for (int i = 1; i <= kBlockCells; ++i) {
    const double* row = g + i * kGrid;
    const double* up = row - kGrid;
    const double* down = row + kGrid;
    // The four cells of one block at a time: its row i - 1; two blocks'
    // cells lie side by side in eight lanes.
    std::array<Lanes8, kBlocks / 2> mags;
    std::array<Mask8, kBlocks / 2> bins;
    for (int q = 0; q < kBlocks / 2; ++q) {
      const int j = 1 + 2 * q * kBlockCells;
      Lanes8 l, r, u, d;
      std::memcpy(&l, row + j - 1, sizeof l);
      std::memcpy(&r, row + j + 1, sizeof r);
      std::memcpy(&u, up + j, sizeof u);
      std::memcpy(&d, down + j, sizeof d);
      Lanes8 gx = r - l, gy = d - u;
      const Lanes8 sq = gx * gx + gy * gy;
      Lanes8 m;
      // sqrt of the sum of squares is IEEE-exact everywhere, unlike hypot.
      for (int k = 0; k < kLanes8; ++k) m[k] = std::sqrt(sq[k]);
      const Mask8 flip = gy < 0;
      gx = flip ? -gx : gx;
      gy = flip ? -gy : gy;
      const Mask8 left = gx < 0;
      // Pointing left, gy negated makes cos_k gy - sin_k gx exactly -p_k:
      // IEEE rounding is the same on both sides of 0. So p_k <= 0 there
      // is this >= 0, one test for every lane.
      const Lanes8 up = left ? -gy : gy;
      Mask8 passed = Mask8{} + 0;
#pragma GCC unroll 4
      for (int k = 0; k < kHalf; ++k) passed -= cosines[size_t(k)] * up - sines[size_t(k)] * gx >= 0;
      mags[size_t(q)] = m;
      bins[size_t(q)] = left ? half + passed : passed;
    }
    // Stored as the blocks take them: place (i - 1, k) of every block.
    const auto m = Transposed(mags.data());
    const auto b = Transposed(bins.data());
    for (int k = 0; k < kBlockCells; ++k) {
      const size_t at = size_t(((i - 1) * kBlockCells + k) * kBlocks);
      std::memcpy(&c.m[at], &m[size_t(k)], sizeof(Lanes8));
      std::memcpy(&c.bin[at], &b[size_t(k)], sizeof(Mask8));
    }
  }
}

// The sums of the 8 blocks of a block row, all eight side by side (lane b
// is block b): each block's bins and energy are the sums of its 16 cells in
// row order (a cell adds its magnitude to its bin and 0, which changes
// nothing, to the others), then the flatness value and the block's length.
struct Sums {
  std::array<Lanes8, kValues> v;
  Lanes8 len;
};

__attribute__((target_clones("avx512f", "avx2", "default"))) void SumBlocks(const Cells& c, Sums& s) {
  const Lanes8 none = Lanes8{} + 0;
  std::array<Lanes8, kValues> v;
  v.fill(none);
  Lanes8 e = none;
  for (size_t at = 0; at < size_t(kRowCells); at += kBlocks) {
    Lanes8 m;
    Mask8 bin;
    std::memcpy(&m, &c.m[at], sizeof m);
    std::memcpy(&bin, &c.bin[at], sizeof bin);
#pragma GCC unroll 9
    for (int k = 0; k < kBins; ++k) v[size_t(k)] += bin == k ? m : none;
    e += m;
  }
  v[kBins] = e / 16 < kFlatMean ? (e + 1) * (kFlatMean - e / 16) / kFlatMean : none;
  Lanes8 len = none;
  for (const Lanes8& x : v) len += x * x;
  s.v = v;
  // Into another vector: GCC leaves a root taken in place unvectorized.
  for (int l = 0; l < kLanes8; ++l) s.len[l] = std::sqrt(len[l]);
}

// The descriptor values of the block row (kRowValues) into out: each block
// divided by its length.
__attribute__((target_clones("avx512f", "avx2", "default"))) void Scaled(const Sums& s, float* out) {
  const Mask8 some = s.len > 0;
  for (size_t k = 0; k < kValues; ++k) {
    const Floats8 f = __builtin_convertvector(some ? s.v[k] / s.len : s.v[k], Floats8);
    for (int l = 0; l < kLanes8; ++l) out[size_t(l) * kValues + k] = f[l];
  }
}

// The dot product of the block row's values with a reference's, as ref
// holds them (kValues lanes of kBlocks doubles, value k of every block in
// each), without the values' own divisions and float rounding: each block's
// sum is divided by its length once. Within 2^-23 of the row's reference
// block lengths of the dot product of the values themselves: each value is
// rounded to float (2^-24 of it), and the values of a block have length 1.
__attribute__((target_clones("avx512f", "avx2", "default"))) double ScreenDot(const Sums& s, const double* ref) {
  Lanes8 dot = Lanes8{} + 0;
  for (size_t k = 0; k < kValues; ++k) {
    Lanes8 r;
    std::memcpy(&r, ref + k * kBlocks, sizeof r);
    dot += s.v[k] * r;
  }
  const Mask8 some = s.len > 0;
  dot = some ? dot / s.len : dot;
  double sum = 0;
  for (int l = 0; l < kLanes8; ++l) sum += dot[l];
  return sum;
}

// One block row of the descriptor from its six grid rows (from g on).
void BlockRow(const double* g, float* out) {
  Cells c;
  Gradients(g, c);
  Sums s;
  SumBlocks(c, s);
  Scaled(s, out);
}

// The sample positions along one side of a box: cells of the box's length
// from its start, half a cell before the first centre to half a cell after
// the last.
std::array<double, kGrid> Positions(int64_t size, float lo, float hi) {
  const double cell = double(hi - lo) * double(size) / kCells, start = double(size) * double(lo);
  std::array<double, kGrid> out;
  for (int k = 0; k < kGrid; ++k) out[size_t(k)] = start + cell * (k - 0.5);
  return out;
}

void ColumnTaps(const Luma& luma, float x0, float x1, Luma::Tap* out) {
  const std::array<double, kGrid> at = Positions(luma.w(), x0, x1);
  for (size_t k = 0; k < at.size(); ++k) out[k] = luma.TapX(at[k]);
}

void RowTaps(const Luma& luma, float y0, float y1, Luma::Tap* out) {
  const std::array<double, kGrid> at = Positions(luma.h(), y0, y1);
  for (size_t k = 0; k < at.size(); ++k) out[k] = luma.TapY(at[k]);
}

}  // namespace

std::vector<float> Descriptor(const Luma& luma, float x0, float y0, float x1, float y1) {
  std::vector<float> out(kDescriptorSize);
  DescriptorInto(luma, x0, y0, x1, y1, out.data());
  return out;
}

void DescriptorInto(const Luma& luma, float x0, float y0, float x1, float y1, float* out) {
  std::array<Luma::Tap, kGrid> cols, rows;
  ColumnTaps(luma, x0, x1, cols.data());
  RowTaps(luma, y0, y1, rows.data());
  Grid g;
  luma.Sample(cols, rows, g.data());
  for (int by = 0; by < kBlocks; ++by) BlockRow(g.data() + by * kBlockCells * kGrid, out + by * kRowValues);
}

void ColumnDescriber::Against(std::span<const std::span<const float>> refs) {
  refs_.assign(refs.begin(), refs.end());
  row_len_.assign(refs_.size(), {});
  len_.assign(refs_.size(), 0.0);
  by_value_.resize(refs_.size() * kDescriptorSize);
  for (size_t r = 0; r < refs_.size(); ++r) {
    if (refs_[r].size() != kDescriptorSize) continue;
    for (size_t by = 0; by < kBlockRows; ++by) {
      for (int b = 0; b < kBlocks; ++b) {
        double sq = 0;
        for (int k = 0; k < kValues; ++k) {
          const size_t at = by * kRowValues;
          const double v = refs_[r][at + size_t(b * kValues + k)];
          sq += v * v;
          by_value_[r * kDescriptorSize + at + size_t(k * kBlocks + b)] = v;
        }
        row_len_[r][by] += std::sqrt(sq);
      }
      len_[r] += row_len_[r][by];
    }
  }
}

void ColumnDescriber::Columns(const Luma& luma, float x0, float x1) {
  luma_ = &luma;
  std::array<Luma::Tap, kGrid> cols;
  ColumnTaps(luma, x0, x1, cols.data());
  cols_.Set(cols);
  const size_t rows = size_t(luma.h());
  if (stamp_.size() < rows) {
    stamp_.resize(rows, 0);
    across_.resize(rows * kGrid);
  }
  // A new number marks every row's samples stale; on its rare wrap the
  // marks start over.
  if (++columns_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0);
    columns_ = 1;
  }
}

void ColumnDescriber::FillRow(const Luma::Tap& y, double* out) {
  auto across = [&](int64_t row) {
    double* v = &across_[size_t(row) * kGrid];
    if (stamp_[size_t(row)] != columns_) {
      cols_.Across(*luma_, row, v);
      stamp_[size_t(row)] = columns_;
    }
    return v;
  };
  Blend(across(y.i0), across(y.i1), y.f, kGrid, out);
}

float ColumnDescriber::BestMatch(float y0, float y1, float floor) {
  const Luma& luma = *luma_;
  const std::array<double, kGrid> at = Positions(luma.h(), y0, y1);
  Grid g;
  if (luma.pix().empty()) g.fill(0.0);
  size_t filled = luma.pix().empty() ? at.size() : 0;
  known_.assign(refs_.size(), 0.0);
  left_.assign(len_.begin(), len_.end());
  std::array<Sums, kBlockRows> sums;
  for (size_t by = 0; by < size_t(kBlocks); ++by) {
    for (; filled < (by + 1) * kBlockCells + 2; ++filled) FillRow(luma.TapY(at[filled]), g.data() + filled * kGrid);
    Cells c;
    Gradients(g.data() + by * kBlockCells * kGrid, c);
    SumBlocks(c, sums[by]);
    bool reachable = false;
    for (size_t r = 0; r < refs_.size(); ++r) {
      if (refs_[r].size() != kDescriptorSize) continue;
      known_[r] += ScreenDot(sums[by], by_value_.data() + r * kDescriptorSize + by * kRowValues);
      left_[r] -= row_len_[r][by];
      // A block still to come adds at most its reference block's length
      // (this box's have length 1, up to float rounding). Similarity's
      // float sum of 640 products lies within 640 * 2^-24 of their sum,
      // whose size is at most the references' length, and the double sums
      // here far closer: the margin covers both, and the last term the
      // screen's own distance from the rows' values.
      const double bound = known_[r] + left_[r] * (1 + 1e-5) + 1e-4 * (len_[r] + 1) + 0x1p-23 * len_[r];
      reachable = reachable || bound >= 64 * double(floor);
    }
    if (!reachable) return 0;
  }
  // Only a box that may reach the floor pays for its values and
  // Similarity's own sums.
  std::array<float, kDescriptorSize> values;
  for (size_t by = 0; by < size_t(kBlocks); ++by) Scaled(sums[by], values.data() + by * kRowValues);
  float best = 0;
  for (const std::span<const float> ref : refs_) best = std::max(best, Similarity(values, ref));
  return best;
}

float Similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  float dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot * (1.0f / 64);
}

__attribute__((target_clones("avx2", "default"))) void Similarities(std::span<const float> a,
                                                                    std::span<const std::span<const float>> bs,
                                                                    float* out) {
  constexpr size_t kSideBySide = kLanes8;
  for (size_t from = 0; from < bs.size(); from += kSideBySide) {
    const size_t n = std::min(kSideBySide, bs.size() - from);
    // A sum without its list runs over a itself and is dropped.
    std::array<const float*, kSideBySide> b;
    for (size_t k = 0; k < kSideBySide; ++k) {
      b[k] = k < n && bs[from + k].size() == a.size() ? bs[from + k].data() : a.data();
    }
    // Lane k is the sum of list k: IEEE operations lane by lane.
    Floats8 dot = Floats8{} + 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const Floats8 v = {b[0][i], b[1][i], b[2][i], b[3][i], b[4][i], b[5][i], b[6][i], b[7][i]};
      dot += a[i] * v;
    }
    for (size_t k = 0; k < n; ++k) {
      out[from + k] = a.empty() || bs[from + k].size() != a.size() ? 0 : dot[k] * (1.0f / 64);
    }
  }
}

}  // namespace tavrel::lock
