#include "vision/lock/shift.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "vision/lock/ordered_sum.h"

namespace tavrel::lock {
namespace {

double Mean(const std::vector<float>& v) { return v.empty() ? 0 : OrderedSum(v) / double(v.size()); }

// The samples of both maps laid out for the candidates: the reference's
// normalised values row after row (nx per row, ny rows, rows `stride`
// apart), and the current map's normalised values split by column parity,
// so that the cells one candidate compares with a row of samples lie side
// by side. In doubles for the score, and rounded to floats for the bound,
// with the sums of the values' sizes. The floats end in room for a last
// group of kLanes.
constexpr int kLanes = 8;
struct Layout {
  int nx = 0, ny = 0, stride = 0;
  int64_t half = 0;  // values per row of a parity plane
  int64_t plane = 0;  // values per parity plane
  std::vector<double> ref;
  std::vector<double> cur;
  std::vector<float> ref_f;
  std::vector<float> cur_f;
  double ref_size = 0, cur_size = 0;
  // Row y of the current map from column x on, every second column: what
  // a row of samples meets under a shift.
  int64_t At(int x, int y) const { return (x & 1) * plane + int64_t(y) * half + (x >> 1); }
  const double* Row(int x, int y) const { return cur.data() + At(x, y); }
  const float* RowF(int x, int y) const { return cur_f.data() + At(x, y); }
};

// Eight terms at a time.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef int32_t Bits __attribute__((vector_size(kLanes * sizeof(int32_t))));

// A lower bound of a candidate's sum from the sum S of its terms in
// floats: S * scale - less (see Bounds); and the lanes of the last group
// of a row of samples that hold samples, all bits but the sign set.
struct FloatBound {
  double scale = 0, less = 0;
  Bits last = Bits{} + 0;
};

// With u = 2^-24: rounding a value to a float moves it by at most u times
// its size, or 2^-126 near 0 (where it may flush to 0); each float
// difference lies within a factor 1 +- u of the difference of the floats,
// and a float sum of N terms (all at least 0), in any order, within 1 +-
// gamma, gamma = N u / (1 - N u), of their sum, give or take 2^-126 an
// addition for flushed subnormals. So the sum of the exact terms is at
// least S / ((1 + u)(1 + gamma)) - u (A + B) - N 2^-100, with A and B the
// sizes of all reference samples and all current cells summed. The score's
// own sum, in doubles in the definition's order, lies within n * 2^-53 of
// the exact one times about 1, so a further 2 n 2^-53 off the scale (and
// a part in 10^9 off both for the doubles here) keeps the bound below it.
FloatBound Bounds(const Layout& l, double n) {
  const double u = 0x1p-24, gamma = n * u / (1 - n * u);
  const double margin = 1e-9;
  FloatBound f;
  f.scale = (1 - 2 * n * std::numeric_limits<double>::epsilon()) / ((1 + u) * (1 + gamma)) * (1 - margin);
  f.less = (u * (l.ref_size + l.cur_size) + n * 0x1p-100) * (1 + margin);
  for (int k = 0; k < l.nx % kLanes; ++k) f.last[k] = std::numeric_limits<int32_t>::max();
  return f;
}

// True when the candidate whose first sample meets current cell (x, y) is
// certain to score above best: its float sum, taken a row at a time in any
// order, bounds its sum from below. Rounding never falls as its argument
// grows, so r * bound / n above best means r * sum / n is too.
__attribute__((target_clones("avx2", "default"))) bool CannotWin(const Layout& l, const FloatBound& f, int x, int y,
                                                                  double r, double n, double best) {
  const Bits magnitude = Bits{} + std::numeric_limits<int32_t>::max();  // all but the sign
  // Vectors by reference only: a lambda is not compiled for the clone's CPU.
  auto add = [](Lanes& sum, const float* a, const float* b, const Bits& keep) {
    Lanes p, q;
    std::memcpy(&p, a, sizeof p);
    std::memcpy(&q, b, sizeof q);
    sum += Lanes(Bits(p - q) & keep);
  };
  // The float sum past which the bound may be above best: only when to
  // look, as the bound itself decides.
  const double look = (best * n / r + f.less) / f.scale;
  // Four sums side by side, so that no add waits for the one before.
  Lanes s0 = Lanes{} + 0, s1 = s0, s2 = s0, s3 = s0;
  for (int k = 0; k < l.ny; ++k) {
    const float* ref = l.ref_f.data() + int64_t(k) * l.stride;
    const float* cur = l.RowF(x, y + 2 * k);
    int t = 0;
    for (; t + 4 * kLanes <= l.nx; t += 4 * kLanes) {
      add(s0, ref + t, cur + t, magnitude);
      add(s1, ref + t + kLanes, cur + t + kLanes, magnitude);
      add(s2, ref + t + 2 * kLanes, cur + t + 2 * kLanes, magnitude);
      add(s3, ref + t + 3 * kLanes, cur + t + 3 * kLanes, magnitude);
    }
    for (; t + kLanes <= l.nx; t += kLanes) add(s1, ref + t, cur + t, magnitude);
    if (t < l.nx) add(s2, ref + t, cur + t, f.last);
    const Lanes a = (s0 + s1) + (s2 + s3);
    const float sum = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    if (sum > look && r * (double(sum) * f.scale - f.less) / n > best) return true;
  }
  return false;
}

// Candidates nearest first, so the usual answer (a still camera) is found
// first and lets later ones be abandoned early. Each thread keeps the list
// of the radius it last asked for.
const std::vector<Offset>& Candidates(int radius) {
  thread_local int made = -1;
  thread_local std::vector<Offset> out;
  if (made == radius) return out;
  out.clear();
  for (int sy = -radius; sy <= radius; ++sy) {
    for (int sx = -radius; sx <= radius; ++sx) out.push_back({sx, sy});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](Offset a, Offset b) { return a.sx * a.sx + a.sy * a.sy < b.sx * b.sx + b.sy * b.sy; });
  made = radius;
  return out;
}

}  // namespace

Edges EdgesOf(const Luma& luma) {
  Edges e;
  EdgesInto(luma, e);
  return e;
}

void EdgesInto(const Luma& luma, Edges& e) {
  // Each thread keeps its grid of samples.
  thread_local std::vector<double> g(size_t(kEdgesW) * kEdgesH);
  const double width = double(luma.w()), height = double(luma.h());
  std::array<Luma::Tap, kEdgesW> cols;
  std::array<Luma::Tap, kEdgesH> rows;
  for (int j = 0; j < kEdgesW; ++j) cols[size_t(j)] = luma.TapX((j + 0.5) * width / kEdgesW);
  for (int i = 0; i < kEdgesH; ++i) rows[size_t(i)] = luma.TapY((i + 0.5) * height / kEdgesH);
  luma.Sample(cols, rows, g.data());
  e.w = kEdgesW;
  e.h = kEdgesH;
  e.v.assign(size_t(kEdgesW) * kEdgesH, 0.0f);
  for (int i = 1; i < kEdgesH - 1; ++i) {
    for (int j = 1; j < kEdgesW - 1; ++j) {
      const size_t at = size_t(i * kEdgesW + j);
      const double gx = g[at + 1] - g[at - 1], gy = g[at + kEdgesW] - g[at - kEdgesW];
      e.v[at] = float(std::sqrt(gx * gx + gy * gy));  // not hypot: IEEE-exact on every machine
    }
  }
}

Offset Shift(const Edges& reference, const Edges& current, int radius) {
  const int w = reference.w, h = reference.h;
  if (current.w != w || current.h != h || w < 0 || h < 0 || reference.v.size() != size_t(w) * size_t(h) ||
      current.v.size() != reference.v.size()) {
    return {};
  }
  // Beyond half a side no sample is left, whatever the radius.
  radius = std::clamp(radius, 0, std::max(w, h));
  const double mean_r = Mean(reference.v), mean_c = Mean(current.v);
  // A map without edges (a black or flat picture) scores every shift the
  // same, and the tie rule would name the farthest one.
  if (mean_r == 0 || mean_c == 0) return {};
  const double nr = 1 / (mean_r + 0.000001), nc = 1 / (mean_c + 0.000001);
  // Sample rows y = radius + 1, radius + 3, ... below h - radius - 1; the
  // same for the columns.
  const int x0 = radius + 1, y0 = radius + 1;
  auto count = [](int from, int below) { return from < below ? (below - from + 1) / 2 : 0; };
  // Each thread keeps its layout from call to call.
  thread_local Layout l;
  l.nx = count(x0, w - radius - 1);
  l.ny = count(y0, h - radius - 1);
  if (l.nx == 0 || l.ny == 0) return {};
  l.stride = (l.nx + kLanes - 1) / kLanes * kLanes;
  l.ref.assign(size_t(l.stride) * size_t(l.ny), 0.0);
  for (int k = 0; k < l.ny; ++k) {
    for (int t = 0; t < l.nx; ++t) {
      l.ref[size_t(k * l.stride + t)] = reference.v[size_t(int64_t(y0 + 2 * k) * w + x0 + 2 * t)] * nr;
    }
  }
  // The current map normalised once: the same products the sum would take.
  l.half = (int64_t(w) + 1) / 2;
  l.plane = l.half * h;
  l.cur.resize(size_t(2 * l.plane));
  for (int y = 0; y < h; ++y) {
    const float* row = current.v.data() + int64_t(y) * w;
    double* even = l.cur.data() + y * l.half;
    double* odd = even + l.plane;
    for (int x = 0; x + 1 < w; x += 2) {
      even[x / 2] = nc * row[x];
      odd[x / 2] = nc * row[x + 1];
    }
    if (w % 2 != 0) even[w / 2] = nc * row[w - 1];
  }
  // The floats, and the sizes summed; values no edge map gives (past 1e30
  // once normalised, or not numbers) and maps of more than 2^20 samples
  // leave every candidate to be summed.
  auto to_floats = [](const std::vector<double>& v, std::vector<float>& f, double& size) {
    f.resize(v.size() + kLanes);
    for (size_t i = 0; i < v.size(); ++i) f[i] = float(v[i]);
    // Four sums side by side: only a bound is taken from them.
    std::array<double, 4> part{};
    size_t i = 0;
    for (; i + part.size() <= v.size(); i += part.size()) {
      for (size_t k = 0; k < part.size(); ++k) part[k] += std::fabs(v[i + k]);
    }
    for (; i < v.size(); ++i) part[0] += std::fabs(v[i]);
    size = (part[0] + part[1]) + (part[2] + part[3]);
    return size <= 1e30;  // false for NaN
  };
  const double n = double(l.nx) * double(l.ny);
  // The bound's float sums stay far from their own limit (n u well below 1).
  const bool bounded =
      to_floats(l.ref, l.ref_f, l.ref_size) && to_floats(l.cur, l.cur_f, l.cur_size) && n <= 0x1p20;
  const FloatBound f = Bounds(l, n);
  double best = std::numeric_limits<double>::infinity();
  Offset best_at;
  // A candidate that scores above the best so far is not the answer, as
  // the best only falls; one that may not is summed in the definition's
  // order and scored by it.
  for (const Offset c : Candidates(radius)) {
    const double r = 1 + 0.01 * (c.sx * c.sx + c.sy * c.sy);
    const int x = x0 + c.sx, y = y0 + c.sy;
    if (bounded && CannotWin(l, f, x, y, r, n, best)) continue;
    double sum = 0;
    for (int k = 0; k < l.ny; ++k) {
      const double* ref = l.ref.data() + int64_t(k) * l.stride;
      const double* cur = l.Row(x, y + 2 * k);
      for (int t = 0; t < l.nx; ++t) sum += std::fabs(ref[t] - cur[t]);
    }
    const double score = r * sum / n;
    if (score < best || (score == best && (c.sy < best_at.sy || (c.sy == best_at.sy && c.sx < best_at.sx)))) {
      best = score;
      best_at = c;
    }
  }
  return best_at;
}

}  // namespace tavrel::lock
