#include "vision/view/prior.h"

#include <cmath>
#include <numeric>

namespace tavrel::view {
namespace {

size_t Index(double v, size_t count) {
  // Clamped in floating point first: NaN and huge values never reach the cast.
  return size_t(Clamp(std::trunc(double(count) * v), 0, double(count - 1)));
}

std::vector<size_t> RowOf(size_t cell) {
  const size_t row = cell / kColumns;
  return {row * kColumns, row * kColumns + 1, row * kColumns + 2};
}

std::vector<size_t> AllCells() {
  std::vector<size_t> all(kCells);
  std::iota(all.begin(), all.end(), 0);
  return all;
}

}  // namespace

void Cell::Decay(int64_t now_ms) {
  if (n <= 0) {
    at_ms = now_ms;
    return;
  }
  if (at_ms >= now_ms) return;
  const float f = float(std::pow(0.5, double(now_ms - at_ms) / double(kHalfLifeMs)));
  for (float& b : h) b *= f;
  n *= f;
  at_ms = now_ms;
}

size_t CellOf(double x, double y) { return Index(y, kRows) * kColumns + Index(x, kColumns); }

std::string Bucket(double e) { return e < 30 ? "level" : e < 55 ? "high" : "steep"; }

float Centre(const std::string& v) { return v == "level" ? 15 : v == "high" ? 42 : v == "steep" ? 65 : 0; }

void Prior::Add(double x, double y, const Estimate& e, int64_t now_ms) {
  if (!e.valid || !e.legs || !e.upright || !(e.conf > 0)) return;
  Cell& c = cells[CellOf(x, y)];
  c.Decay(now_ms);
  const size_t bin = size_t(Clamp(std::trunc(double(e.deg) / 5), 0, kBins - 1));
  c.h[bin] += e.conf;
  c.n += e.conf;
  if (c.n > kMaxWeight) {
    const float k = kMaxWeight / c.n;
    for (float& b : c.h) b *= k;
    c.n = kMaxWeight;
  }
}

Stats Prior::StatsOf(const std::vector<size_t>& which, int64_t now_ms) const {
  std::array<double, kBins> bins{};
  double w = 0;
  for (size_t i : which) {
    Cell c = cells[i];
    c.Decay(now_ms);
    for (size_t j = 0; j < kBins; ++j) bins[j] += c.h[j];
    w += c.n;
  }
  if (w <= 0) return {};
  Stats s{.weight = w};
  double total = 0;
  for (size_t j = 0; j < kBins; ++j) {
    if (bins[j] > 0 && total + bins[j] >= w / 2) {
      s.median = 5 * (double(j) + (w / 2 - total) / bins[j]);
      break;
    }
    total += bins[j];
  }
  double mean = 0;
  for (size_t j = 0; j < kBins; ++j) mean += (double(j) + 0.5) * 5 * bins[j];
  mean /= w;
  double var = 0;
  for (size_t j = 0; j < kBins; ++j) {
    const double d = (double(j) + 0.5) * 5 - mean;
    var += d * d * bins[j];
  }
  s.spread = std::sqrt(var / w);
  return s;
}

Scene Prior::Scene(int64_t now_ms, double x, double y) const {
  const size_t cell = CellOf(x, y);
  const std::pair<std::vector<size_t>, double> levels[] = {{{cell}, 6}, {RowOf(cell), 10}, {AllCells(), 15}};
  for (const auto& [which, base] : levels) {
    const Stats s = StatsOf(which, now_ms);
    if (s.weight >= 3) return {true, float(s.median), float(std::sqrt(base * base + s.spread * s.spread / s.weight))};
  }
  return {};
}

Refined Prior::Refine(double x, double y, const Estimate& e, int64_t now_ms) const {
  const view::Scene sc = Scene(now_ms, x, y);
  if (!sc.found) return e.valid ? Refined{true, e.deg, e.conf} : Refined{};
  if (!e.valid) return {true, sc.deg, float(Clamp(1 - double(sc.sd) / 30, 0.05, 1))};
  double s = std::max(double(e.sd), 5.0);
  if (!e.upright) s *= 2;
  const double ws = 1 / (double(sc.sd) * sc.sd), we = 1 / (s * s);
  return {true, float((e.deg * we + sc.deg * ws) / (ws + we)),
          float(Clamp(1 - std::sqrt(1 / (ws + we)) / 30, 0.05, 1))};
}

std::unordered_map<std::string, float> Prior::Seen(int64_t now_ms) const {
  std::unordered_map<std::string, float> seen;
  for (size_t i = 0; i < kCells; ++i) {
    const Stats s = StatsOf({i}, now_ms);
    if (s.weight >= 3) seen[Bucket(s.median)] += float(s.weight);
  }
  return seen;
}

float Prior::Weight(int64_t now_ms) const { return float(StatsOf(AllCells(), now_ms).weight); }

}  // namespace tavrel::view
