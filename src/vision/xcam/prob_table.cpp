#include "vision/xcam/prob_table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "vision/gallery/cosine/cosine.h"
#include "vision/xcam/strict_math.h"

namespace tavrel::xcam {
namespace {

const EmbView kNoView;
constexpr std::array<const char*, 4> kViewNames = {"front", "side", "back", "all"};
constexpr int kAll = 3;

int ViewIndex(const std::string& name) {
  for (size_t i = 0; i < kViewNames.size(); ++i)
    if (name == kViewNames[i]) return int(i);
  return -1;
}

// The squared norms of a view's deep, col and col_raw vectors: a cosine
// from them and the dot product is gallery::Cosine's to the bit.
std::array<double, 3> Norms(const EmbView& v) {
  return {gallery::SquaredNorm(v.deep), gallery::SquaredNorm(v.col), gallery::SquaredNorm(v.col_raw)};
}

// CosineOrMissing(x, y) with the squared norms given.
double ExactCosine(const std::vector<float>& x, double x2, const std::vector<float>& y, double y2) {
  if (x.empty() || x.size() != y.size()) return kMissing;
  return gallery::CosineOf(gallery::Dot(x, y), x2, y2);
}

// The dot product in single precision, eight lanes then their sum: for
// brackets only. One clone for CPUs with AVX2, one for any other.
__attribute__((target_clones("avx2", "default"))) double QuickDot(const float* x, const float* y, size_t n) {
  using V8 = float __attribute__((vector_size(32)));
  using Unaligned = float __attribute__((vector_size(32), aligned(4), may_alias));
  auto load = [](const float* p) -> const Unaligned& { return *reinterpret_cast<const Unaligned*>(p); };
  V8 s{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) s += load(x + i) * load(y + i);
  float tail = 0;
  for (; i < n; ++i) tail += x[i] * y[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])) + tail;
}

// How far QuickCosine may lie from ExactCosine for vectors of n values:
// a single-precision sum of n products in any order is within n units of
// its last place times the sum of their sizes, which is at most the
// product of the norms; the exact cosine is rounded to single precision
// once more. Twice that.
double QuickCosineError(size_t n) { return double(n + 2) * 0x1p-23; }

// ExactCosine within QuickCosineError of it; exactly it where a norm
// is so small that products could lose their relative precision in single
// precision (embeddings are unit length), or the quick sum is not finite.
double QuickCosine(const std::vector<float>& x, double x2, const std::vector<float>& y, double y2) {
  if (x.empty() || x.size() != y.size()) return kMissing;
  if (!(x2 >= 0x1p-40 && y2 >= 0x1p-40)) return ExactCosine(x, x2, y, y2);
  const double c = QuickDot(x.data(), y.data(), x.size()) / std::sqrt(x2 * y2);
  return std::isfinite(c) ? c : ExactCosine(x, x2, y, y2);
}

// SpreadExponent with the model's spreads; shape or gait by the flag, NaN
// where a feature is not used.
struct SpreadOf {
  const Model& m;
  double operator()(std::span<const float> x, std::span<const float> y, bool shape) const {
    if (!m.use[shape ? 3 : 4]) return kMissing;
    return SpreadExponent(x, y, shape ? m.shape_std : m.gait_std);
  }
};

// SpreadExponent with multiplications by the spreads' inverses: within a
// few ulps of it, for brackets only.
struct QuickSpreadOf {
  const Model& m;
  const ProbTable::Query& q;
  double operator()(std::span<const float> x, std::span<const float> y, bool shape) const {
    if (!m.use[shape ? 3 : 4]) return kMissing;
    std::span<const double> inv = shape ? std::span<const double>(q.inv_shape) : std::span<const double>(q.inv_gait);
    if (x.size() > inv.size()) return SpreadOf{m}(x, y, shape);
    if (x.empty() || x.size() != y.size()) return kMissing;
    double sum = 0;
    int count = 0;
    for (size_t j = 0; j < x.size(); ++j) {
      if (x[j] < 0 || y[j] < 0 || std::isnan(x[j]) || std::isnan(y[j])) continue;
      sum += double(std::fabs(x[j] - y[j])) * inv[j];
      ++count;
    }
    return count == 0 ? kMissing : -sum / count;
  }
};

// 1 / the spread SpreadExponent divides by at each index.
template <size_t kN>
std::array<double, kN> Inverses(std::span<const float> spread) {
  std::array<double, kN> out{};
  for (size_t j = 0; j < kN; ++j) out[j] = 1.0 / double(j < spread.size() && spread[j] > 1e-6f ? spread[j] : 1.0f);
  return out;
}

int32_t CodeOf(const std::unordered_map<std::string, int32_t>& codes, const std::string& s) {
  auto it = codes.find(s);
  return it == codes.end() ? -1 : it->second;
}

}  // namespace

bool ProbTable::Serves(const Model& m) { return typeid(m) == typeid(Model) && !m.raw && m.weights && m.feat_mean; }

ProbTable::Query ProbTable::Prepare(const Model& m, const Emb& a) const {
  Query q;
  q.emb = &a;
  q.view = ViewsOf(a, Emb{}).a;
  if (m.use[0] || m.use[1] || m.use[2]) q.norm2 = Norms(*q.view);
  auto all = a.views.find("all");
  if (all != a.views.end()) q.all_shape = all->second.shape;
  int main = ViewIndex(a.main);
  q.main = a.main != "all" && main >= 0 ? main : -1;
  q.view_bias_main = m.ViewBias(a.main);
  q.view_bias_mixed = m.ViewBias("mixed");
  q.main_known = a.main != "mixed" ? 1 : 0;
  q.camera = CodeOf(cameras_, a.camera);
  q.elev_empty = a.elev.empty();
  q.elev = CodeOf(elevs_, a.elev);
  q.elevs = int32_t(elevs_.size());
  q.pair_bias.reserve(camera_names_.size());
  for (const std::string* c : camera_names_) q.pair_bias.push_back(m.PairBias(a.camera, *c));
  q.inv_shape = Inverses<kShape>(m.shape_std);
  q.inv_gait = Inverses<kGait>(m.gait_std);
  return q;
}

void ProbTable::Resize(size_t slots) { rows_.resize(slots); }

void ProbTable::Set(size_t slot, const Emb& e) {
  Row r;
  r.emb = &e;
  for (View& v : r.views) v.full = &kNoView;
  for (const auto& [name, view] : e.views) {
    int i = ViewIndex(name);
    if (i < 0 || view.shape.size() > kShape) {
      r.irregular = true;
      continue;
    }
    View& v = r.views[i];
    v.full = &view;
    v.norm2 = Norms(view);
    v.counted = view.n >= 1;
    v.shape_len = uint8_t(view.shape.size());
    std::copy(view.shape.begin(), view.shape.end(), v.shape.begin());
  }
  if (e.gait.size() > kGait) {
    r.irregular = true;
  } else {
    r.gait_len = uint8_t(e.gait.size());
    std::copy(e.gait.begin(), e.gait.end(), r.gait.begin());
  }
  auto [cam, added] = cameras_.try_emplace(e.camera, int32_t(camera_names_.size()));
  if (added) camera_names_.push_back(&cam->first);
  r.camera = cam->second;
  if (!e.elev.empty()) r.elev = elevs_.try_emplace(e.elev, int32_t(elevs_.size())).first->second;
  rows_[slot] = r;
}

void ProbTable::ClearAll() {
  std::fill(rows_.begin(), rows_.end(), Row{});
  cameras_.clear();
  camera_names_.clear();
  elevs_.clear();
}

template <typename Spread>
std::pair<double, double> ProbTable::Exponents(const Query& q, const Row& r, bool matched, const Spread& spread) {
  double shape = spread(q.view->shape, ShapeOf(r.views[matched ? q.main : kAll]), true);
  // Exp keeps a NaN, so the "all" views stand in before it as after it.
  if (std::isnan(shape)) shape = spread(q.all_shape, ShapeOf(r.views[kAll]), true);
  return {shape, spread(q.emb->gait, {r.gait.data(), r.gait_len}, false)};
}

template <typename Cosine>
bool ProbTable::PartialOf(const Model& m, const Query& q, const Row& r, Partial& p, const Cosine& cosine) const {
  // Codes made after Prepare have no bias and may be a's own.
  if (r.irregular || size_t(r.camera) >= q.pair_bias.size() || r.elev >= q.elevs) return false;
  const auto& use = m.use;
  const EmbView& va = *q.view;
  const bool matched = q.main >= 0 && r.views[q.main].counted;
  const View& vb = r.views[matched ? q.main : kAll];
  Features& x = p.x;
  x = {kMissing, kMissing, kMissing, kMissing, kMissing, 0, 0, 0};
  if (use[0]) x[0] = cosine(va.deep, q.norm2[0], vb.full->deep, vb.norm2[0]);
  if (use[1]) x[1] = cosine(va.col, q.norm2[1], vb.full->col, vb.norm2[1]);
  if (use[2]) x[2] = cosine(va.col_raw, q.norm2[2], vb.full->col_raw, vb.norm2[2]);
  p.matched = matched;
  x[5] = r.camera == q.camera ? 1 : 0;
  x[6] = matched ? q.main_known : 0;
  x[7] = q.elev_empty || r.elev < 0 ? 0 : r.elev == q.elev ? 1 : -1;
  p.view_bias = matched ? q.view_bias_main : q.view_bias_mixed;
  return true;
}

std::pair<size_t, double> ProbTable::Best(const Model& m, const Query& q, std::span<const size_t> slots) const {
  constexpr double kMargin = 1e-9;
  const SpreadOf strict{m};
  const QuickSpreadOf quick{m, q};
  const auto& w = *m.weights;
  // Per row, one allocation for all: its partial features and either its
  // exact value where no bracket is needed (rows Model::Prob scores, rows
  // without a logit: 0) or NaN and its bracket.
  struct Bracket {
    Partial p;
    double exact = std::numeric_limits<double>::quiet_NaN();
    double mid = 0;
    double slack = 0;
  };
  std::vector<Bracket> brackets(slots.size());
  // What the quick cosines may move the logit by.
  const std::array<size_t, 3> lengths = {q.view->deep.size(), q.view->col.size(), q.view->col_raw.size()};
  double cosine_slack = 0;
  for (size_t k = 0; k < lengths.size(); ++k)
    if (m.use[k]) cosine_slack += std::fabs(w[k + 1]) * QuickCosineError(lengths[k]);
  double best_lo = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < slots.size(); ++i) {
    const Row& r = rows_[slots[i]];
    Bracket& b = brackets[i];
    Partial& p = b.p;
    if (!PartialOf(m, q, r, p, QuickCosine)) {
      b.exact = m.Prob(*q.emb, *r.emb);
      continue;
    }
    Features x = p.x;
    // The quick cosines are within their error, and the quick exponents and
    // libm's exp within a few ulps of the exact ones: the logit moves by
    // less than the slack, which also covers the rounding of the sum.
    const auto [shape, gait] = Exponents(q, r, p.matched, quick);
    if (m.use[3]) x[3] = std::exp(shape);
    if (m.use[4]) x[4] = std::exp(gait);
    const double pair = q.pair_bias[r.camera];
    std::optional<double> z = m.Logit(x, pair, p.view_bias);
    if (!z) {
      b.exact = 0;
      continue;
    }
    double size = 1 + std::fabs(w[0]) + std::fabs(pair) + std::fabs(p.view_bias);
    for (size_t k = 0; k < kFeatures; ++k)
      if (m.use[k]) size += std::fabs(w[k + 1]) * std::max(1.0, std::isnan(x[k]) ? 0.0 : std::fabs(x[k]));
    b.mid = *z;
    b.slack = kMargin * size + cosine_slack;
    best_lo = std::max(best_lo, *z - b.slack);
  }
  // Rows whose bracket ends below the best lower bound lose by more than
  // the margin: their strict values cannot be greater.
  size_t at = slots.size();
  double best = -1;
  for (size_t i = 0; i < slots.size(); ++i) {
    Bracket& b = brackets[i];
    double v = b.exact;
    if (std::isnan(v)) {
      if (b.mid + b.slack < best_lo) continue;
      const Row& r = rows_[slots[i]];
      PartialOf(m, q, r, b.p, ExactCosine);
      Features& x = b.p.x;
      const auto [shape, gait] = Exponents(q, r, b.p.matched, strict);
      if (m.use[3]) x[3] = Exp(shape);
      if (m.use[4]) x[4] = Exp(gait);
      v = 1 / (1 + Exp(-*m.Logit(x, q.pair_bias[r.camera], b.p.view_bias)));
    }
    if (at == slots.size() || v > best) {
      best = v;
      at = i;
    }
  }
  return {at, best};
}

}  // namespace tavrel::xcam
