#include "vision/lock/shift.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tavrel::lock {
namespace {

double Mean(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

struct Sample {
  int64_t index;
  double value;  // the reference, normalised
};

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
  radius = std::max(radius, 0);
  const double mean_r = Mean(reference.v), mean_c = Mean(current.v);
  // A map without edges (a black or flat picture) scores every shift the
  // same, and the tie rule would name the farthest one.
  if (mean_r == 0 || mean_c == 0) return {};
  const double nr = 1 / (mean_r + 0.000001), nc = 1 / (mean_c + 0.000001);
  // Each thread keeps its lists from call to call.
  thread_local std::vector<Sample> samples;
  thread_local std::vector<double> cur;
  samples.clear();
  for (int y = radius + 1; y < h - radius - 1; y += 2) {
    for (int x = radius + 1; x < w - radius - 1; x += 2) {
      const int64_t index = int64_t(y) * w + x;
      samples.push_back({index, reference.v[size_t(index)] * nr});
    }
  }
  if (samples.empty()) return {};
  // The current map normalised once: the same products the sum would take.
  cur.resize(current.v.size());
  for (size_t i = 0; i < cur.size(); ++i) cur[i] = nc * current.v[i];
  const double n = double(samples.size());
  double best = std::numeric_limits<double>::infinity();
  Offset best_at;
  for (const Offset c : Candidates(radius)) {
    const double r = 1 + 0.01 * (c.sx * c.sx + c.sy * c.sy);
    const int64_t delta = c.sx + int64_t(w) * c.sy;
    double sum = 0;
    bool abandoned = false;
    for (size_t t = 0; t < samples.size() && !abandoned; t += 64) {
      const size_t end = std::min(samples.size(), t + 64);
      for (size_t k = t; k < end; ++k) sum += std::fabs(samples[k].value - cur[size_t(samples[k].index + delta)]);
      // The score only grows with the sum, so once the partial score is
      // above the best this candidate cannot win or tie. It is the score's
      // own expression: no rounding can drop a tie.
      abandoned = end % 64 == 0 && r * sum / n > best;
    }
    if (abandoned) continue;
    const double score = r * sum / n;
    if (score < best || (score == best && (c.sy < best_at.sy || (c.sy == best_at.sy && c.sx < best_at.sx)))) {
      best = score;
      best_at = c;
    }
  }
  return best_at;
}

}  // namespace tavrel::lock
