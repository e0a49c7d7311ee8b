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
// by side. Both end in room for a last group of four.
struct Layout {
  int nx = 0, ny = 0, stride = 0;
  int64_t half = 0;  // values per row of a parity plane
  int64_t plane = 0;  // values per parity plane
  std::vector<double> ref;
  std::vector<double> cur;
  // Row y of the current map from column x on, every second column: what
  // a row of samples meets under a shift.
  const double* Row(int x, int y) const { return cur.data() + (x & 1) * plane + int64_t(y) * half + (x >> 1); }
};

// Four sums at a time: lane by lane the terms of the definition.
typedef double Lanes __attribute__((vector_size(32)));

// True when the candidate whose first sample meets current cell (x, y) is
// certain to score above best. Its sum is taken in any order, a row at a
// time, and lowered by a slack: this sum and the score's own, in the
// definition's order, both lie within n * 2^-53 of the exact sum of the
// same terms (all at least 0) times about 1, well inside the slack.
// Rounding never falls as its argument grows, so r * lower / n above best
// means r * sum / n is too.
__attribute__((target_clones("avx2", "default"))) bool CannotWin(const Layout& l, int x, int y, double r, double n,
                                                                  double best) {
  const double slack = 1 - 2 * n * std::numeric_limits<double>::epsilon();
  typedef int64_t Bits __attribute__((vector_size(32)));
  const Bits magnitude = Bits{} + std::numeric_limits<int64_t>::max();  // all but the sign
  // The last group of a row keeps only the lanes of its samples.
  const int rest = l.nx % 4;
  const Bits last = {rest > 0 ? -1 : 0, rest > 1 ? -1 : 0, rest > 2 ? -1 : 0, 0};
  // Vectors by reference only: a lambda is not compiled for the clone's CPU.
  auto add = [](Lanes& sum, const double* a, const double* b, const Bits& keep) {
    Lanes u, v;
    std::memcpy(&u, a, sizeof u);
    std::memcpy(&v, b, sizeof v);
    sum += Lanes(Bits(u - v) & keep);
  };
  // Four sums side by side, so that no add waits for the one before.
  Lanes s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  for (int k = 0; k < l.ny; ++k) {
    const double* ref = l.ref.data() + int64_t(k) * l.stride;
    const double* cur = l.Row(x, y + 2 * k);
    int t = 0;
    for (; t + 16 <= l.nx; t += 16) {
      add(s0, ref + t, cur + t, magnitude);
      add(s1, ref + t + 4, cur + t + 4, magnitude);
      add(s2, ref + t + 8, cur + t + 8, magnitude);
      add(s3, ref + t + 12, cur + t + 12, magnitude);
    }
    for (; t + 4 <= l.nx; t += 4) add(s1, ref + t, cur + t, magnitude);
    if (t < l.nx) add(s2, ref + t, cur + t, magnitude & last);
    const Lanes all = (s0 + s1) + (s2 + s3);
    const double lower = (all[0] + all[1] + all[2] + all[3]) * slack;
    if (r * lower / n > best) return true;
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
  l.stride = (l.nx + 3) / 4 * 4;
  l.ref.assign(size_t(l.stride) * size_t(l.ny) + 4, 0.0);
  for (int k = 0; k < l.ny; ++k) {
    for (int t = 0; t < l.nx; ++t) {
      l.ref[size_t(k * l.stride + t)] = reference.v[size_t(int64_t(y0 + 2 * k) * w + x0 + 2 * t)] * nr;
    }
  }
  // The current map normalised once: the same products the sum would take.
  l.half = (int64_t(w) + 1) / 2;
  l.plane = l.half * h;
  l.cur.resize(size_t(2 * l.plane) + 4);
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
  const double n = double(l.nx) * double(l.ny);
  double best = std::numeric_limits<double>::infinity();
  Offset best_at;
  // A candidate that scores above the best so far is not the answer, as
  // the best only falls; one that may not is summed in the definition's
  // order and scored by it.
  for (const Offset c : Candidates(radius)) {
    const double r = 1 + 0.01 * (c.sx * c.sx + c.sy * c.sy);
    const int x = x0 + c.sx, y = y0 + c.sy;
    if (CannotWin(l, x, y, r, n, best)) continue;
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
