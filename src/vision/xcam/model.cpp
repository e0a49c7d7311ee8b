#include "vision/xcam/model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "vision/gallery/cosine/cosine.h"
#include "vision/xcam/strict_math.h"

namespace tavrel::xcam {
namespace {

const EmbView kNoView;

const EmbView* ViewNamed(const Emb& e, const std::string& name) {
  auto it = e.views.find(name);
  return it == e.views.end() ? nullptr : &it->second;
}

const std::vector<float>& Lookup(const std::map<std::string, std::vector<float>>& m, const std::string& key) {
  static const std::vector<float> kNone;
  auto it = m.find(key);
  return it == m.end() ? kNone : it->second;
}

double BiasOf(const std::map<std::string, double>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

double CosineOrMissing(const std::vector<float>& x, const std::vector<float>& y) {
  if (x.empty() || x.size() != y.size()) return kMissing;
  return gallery::Cosine(x, y);
}

std::string PairKey(const std::string& x, const std::string& y) { return x < y ? x + "|" + y : y + "|" + x; }

std::vector<float> Centre(const std::vector<float>& v, const std::vector<float>& cam_mean,
                          const std::vector<float>& all_mean) {
  std::vector<float> c = v;
  const std::vector<float>& mean = cam_mean.size() == c.size() ? cam_mean : all_mean;
  if (mean.size() == c.size())
    for (size_t i = 0; i < c.size(); ++i) c[i] -= mean[i];
  Normalize(c);
  return c;
}

std::vector<float> Project(const std::vector<std::vector<float>>& rows, const std::vector<float>& v) {
  if (rows.empty()) return v;
  std::vector<float> out(rows.size());
  size_t i = 0;
  // Four rows of one length side by side, each sum in its own order: one
  // sum is a chain of additions, and independent chains overlap.
  for (; i + 4 <= rows.size(); i += 4) {
    const float *r0 = rows[i].data(), *r1 = rows[i + 1].data(), *r2 = rows[i + 2].data(), *r3 = rows[i + 3].data();
    size_t n = std::min(rows[i].size(), v.size());
    if (std::min(rows[i + 1].size(), v.size()) != n || std::min(rows[i + 2].size(), v.size()) != n ||
        std::min(rows[i + 3].size(), v.size()) != n)
      break;
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t j = 0; j < n; ++j) {
      s0 += r0[j] * v[j];
      s1 += r1[j] * v[j];
      s2 += r2[j] * v[j];
      s3 += r3[j] * v[j];
    }
    out[i] = s0, out[i + 1] = s1, out[i + 2] = s2, out[i + 3] = s3;
  }
  for (; i < rows.size(); ++i) {
    float s = 0;
    for (size_t j = 0; j < rows[i].size() && j < v.size(); ++j) s += rows[i][j] * v[j];
    out[i] = s;
  }
  Normalize(out);
  return out;
}

double SpreadSim(std::span<const float> x, std::span<const float> y, std::span<const float> spread) {
  return Exp(SpreadExponent(x, y, spread));  // Exp passes kMissing on
}

double SpreadExponent(std::span<const float> x, std::span<const float> y, std::span<const float> spread) {
  if (x.empty() || x.size() != y.size()) return kMissing;
  double sum = 0;
  int count = 0;
  for (size_t j = 0; j < x.size(); ++j) {
    if (x[j] < 0 || y[j] < 0 || std::isnan(x[j]) || std::isnan(y[j])) continue;
    float scale = j < spread.size() && spread[j] > 1e-6f ? spread[j] : 1.0f;
    sum += double(std::fabs(x[j] - y[j])) / scale;
    ++count;
  }
  if (count == 0) return kMissing;
  return -sum / count;
}

MatchedViews ViewsOf(const Emb& a, const Emb& b) {
  const EmbView* va = ViewNamed(a, a.main);
  if (va == nullptr) va = ViewNamed(a, "all");
  if (va == nullptr) va = &kNoView;
  const EmbView* vb = a.main != "all" ? ViewNamed(b, a.main) : nullptr;
  if (vb != nullptr && vb->n >= 1) return {va, vb, a.main};
  vb = ViewNamed(b, "all");
  return {va, vb ? vb : &kNoView, "mixed"};
}

namespace {

// The features a wants (camera, view and elevation always), the rest
// missing: scoring skips what its model does not use, training features
// every pair in full.
PairFeatureSet FeaturesOf(const Model* m, const Emb& a, const Emb& b, const std::array<bool, kFeatures>& want) {
  static const std::vector<float> kNone;
  const std::vector<float>& shape_std = m ? m->shape_std : kNone;
  const std::vector<float>& gait_std = m ? m->gait_std : kNone;
  MatchedViews v = ViewsOf(a, b);
  PairFeatureSet out{{kMissing, kMissing, kMissing, kMissing, kMissing, 0, 0, 0}, v.label};
  Features& f = out.f;
  if (want[0]) f[0] = CosineOrMissing(v.a->deep, v.b->deep);
  if (want[1]) f[1] = CosineOrMissing(v.a->col, v.b->col);
  if (want[2]) f[2] = CosineOrMissing(v.a->col_raw, v.b->col_raw);
  if (want[3]) {
    f[3] = SpreadSim(v.a->shape, v.b->shape, shape_std);
    if (std::isnan(f[3])) {
      const EmbView* aa = ViewNamed(a, "all");
      const EmbView* ba = ViewNamed(b, "all");
      f[3] = SpreadSim(aa ? aa->shape : kNone, ba ? ba->shape : kNone, shape_std);
    }
  }
  if (want[4]) f[4] = SpreadSim(a.gait, b.gait, gait_std);
  f[5] = a.camera == b.camera ? 1 : 0;
  f[6] = v.label != "mixed" ? 1 : 0;
  f[7] = a.elev.empty() || b.elev.empty() ? 0 : a.elev == b.elev ? 1 : -1;
  return out;
}

}  // namespace

PairFeatureSet PairFeaturesOf(const Model* m, const Emb& a, const Emb& b) {
  std::array<bool, kFeatures> all;
  all.fill(true);
  return FeaturesOf(m, a, b, all);
}

namespace {

// EmbedWith, projecting through project(rows of the model's deep (0) or
// colour (1) projection, the centred vector), and taking over the
// projections of the view kept(name, block) hands out where it hands one
// out. The rest of a view is cheap and is always made from its block: a
// shape reads more of the samples than the sums do.
template <typename ProjectFn, typename KeptFn>
Emb EmbedThrough(const Model* m, const Desc& d, const std::string& camera, ProjectFn project, KeptFn kept) {
  if (m != nullptr && m->raw) return RawScorer().Embed(d, camera);
  Emb e{camera, d.main, d.elev, {}, d.gait};
  for (const auto& [name, block] : d.views) {
    EmbView v;
    v.col_raw = block.colour;
    v.shape = block.shape;
    v.n = block.n;
    if (EmbView* k = kept(name, block)) {
      v.deep = std::move(k->deep);
      v.col = std::move(k->col);
    } else {
      if (m != nullptr && m->deep_dim > 0 && int64_t(block.deep.size()) == m->deep_dim)
        v.deep = project(0, Centre(block.deep, Lookup(m->cam_deep, camera), m->all_deep));
      if (m != nullptr && m->col_dim > 0 && int64_t(block.colour.size()) == m->col_dim)
        v.col = project(1, Centre(block.colour, Lookup(m->cam_col, camera), m->all_col));
    }
    e.views[name] = std::move(v);
  }
  return e;
}

}  // namespace

Emb EmbedWith(const Model* m, const Desc& d, const std::string& camera) {
  return EmbedThrough(
      m, d, camera,
      [m](int which, const std::vector<float>& v) { return Project(which == 0 ? m->deep_proj : m->col_proj, v); },
      [](const std::string&, const Block&) -> EmbView* { return nullptr; });
}

FastEmbed::FastEmbed(const Model& m) : deep_(BlocksOf(m.deep_proj)), col_(BlocksOf(m.col_proj)) {}

Emb FastEmbed::Embed(const Model& m, const Desc& d, const std::string& camera, Emb* before,
                     std::span<const std::string> changed) const {
  if (typeid(m) != typeid(Model)) return m.Embed(d, camera);
  // A view depends only on its own block, the camera and the model.
  const bool lends = before != nullptr && before->camera == camera;
  return EmbedThrough(
      &m, d, camera,
      [&](int which, const std::vector<float>& v) {
        const Blocks& b = which == 0 ? deep_ : col_;
        const auto& rows = which == 0 ? m.deep_proj : m.col_proj;
        return b.rows == rows.size() && !rows.empty() ? Project(b, v) : xcam::Project(rows, v);
      },
      [&](const std::string& name, const Block& block) -> EmbView* {
        if (!lends || std::find(changed.begin(), changed.end(), name) != changed.end()) return nullptr;
        auto it = before->views.find(name);
        // No new look of the view: as many samples behind it as before.
        return it == before->views.end() || it->second.n != block.n ? nullptr : &it->second;
      });
}

FastEmbed::Blocks FastEmbed::BlocksOf(const std::vector<std::vector<float>>& rows) {
  Blocks b;
  if (rows.empty()) return b;
  const size_t cols = rows[0].size();
  for (const auto& r : rows)
    if (r.size() != cols) return b;
  b.rows = rows.size();
  b.cols = cols;
  b.values.assign((b.rows + kBlock - 1) / kBlock * cols * kBlock, 0.0f);
  for (size_t i = 0; i < b.rows; ++i)
    for (size_t j = 0; j < cols; ++j) b.values[(i / kBlock * cols + j) * kBlock + i % kBlock] = rows[i][j];
  return b;
}

namespace {

// The lanes of FastEmbed::Project: one per row, each adding its products
// in the order of j, one rounding per product and per sum, as Project's
// scalar sums do. One clone for CPUs with AVX2 (a block in one
// instruction), one for any other; both round alike, lane by lane.
__attribute__((target_clones("avx2", "default"))) void ProjectLanes(const float* values, size_t cols, size_t blocks,
                                                                    const float* v, size_t n, float* lanes) {
  constexpr size_t kB = FastEmbed::kBlock;
  using V8 = float __attribute__((vector_size(32)));
  // Read in place: a block of values need not be aligned to its size.
  using Unaligned = float __attribute__((vector_size(32), aligned(4), may_alias));
  static_assert(sizeof(V8) == kB * sizeof(float));
  auto load = [](const float* p) -> const Unaligned& { return *reinterpret_cast<const Unaligned*>(p); };
  const size_t stride = cols * kB;
  size_t k = 0;
  // Four blocks at once: their sums are independent chains that overlap.
  for (; k + 4 <= blocks; k += 4) {
    const float* p = values + k * stride;
    V8 s0{}, s1{}, s2{}, s3{};
    for (size_t j = 0; j < n; ++j) {
      const V8 x = V8{} + v[j];
      const size_t at = j * kB;
      s0 += load(p + at) * x;
      s1 += load(p + stride + at) * x;
      s2 += load(p + 2 * stride + at) * x;
      s3 += load(p + 3 * stride + at) * x;
    }
    std::memcpy(lanes + k * kB, &s0, sizeof s0);
    std::memcpy(lanes + (k + 1) * kB, &s1, sizeof s1);
    std::memcpy(lanes + (k + 2) * kB, &s2, sizeof s2);
    std::memcpy(lanes + (k + 3) * kB, &s3, sizeof s3);
  }
  for (; k < blocks; ++k) {
    const float* p = values + k * stride;
    V8 s{};
    for (size_t j = 0; j < n; ++j) s += load(p + j * kB) * (V8{} + v[j]);
    std::memcpy(lanes + k * kB, &s, sizeof s);
  }
}

}  // namespace

std::vector<float> FastEmbed::Project(const Blocks& b, const std::vector<float>& v) {
  const size_t blocks = (b.rows + kBlock - 1) / kBlock;
  std::vector<float> lanes(blocks * kBlock);
  ProjectLanes(b.values.data(), b.cols, blocks, v.data(), std::min(b.cols, v.size()), lanes.data());
  lanes.resize(b.rows);
  Normalize(lanes);
  return lanes;
}

Emb RawScorer::Embed(const Desc& d, const std::string& camera) const {
  Emb e{camera, d.main, d.elev, {}, d.gait};
  for (const auto& [name, block] : d.views)
    e.views[name] = {block.deep, block.colour, block.colour, block.shape, block.n};
  return e;
}

double RawScorer::Prob(const Emb& a, const Emb& b) const {
  MatchedViews v = ViewsOf(a, b);
  double sum = 0;
  int n = 0;
  if (!v.a->deep.empty() && v.a->deep.size() == v.b->deep.size()) {
    sum += gallery::Cosine(v.a->deep, v.b->deep);
    ++n;
  }
  if (!v.a->col_raw.empty() && v.a->col_raw.size() == v.b->col_raw.size()) {
    sum += gallery::Cosine(v.a->col_raw, v.b->col_raw);
    ++n;
  }
  return n == 0 ? 0 : sum / n;
}

Emb Model::Embed(const Desc& d, const std::string& camera) const { return EmbedWith(this, d, camera); }

double Model::Prob(const Emb& a, const Emb& b) const {
  if (raw) return RawScorer().Prob(a, b);
  // Only a stored model could lack these, and the reader refuses it; a
  // model without weights names nobody.
  if (!weights || !feat_mean) return 0;
  PairFeatureSet p = FeaturesOf(this, a, b, use);
  return ProbOfFeatures(p.f, PairBias(a.camera, b.camera), ViewBias(p.label));
}

double Model::PairBias(const std::string& x, const std::string& y) const { return BiasOf(pair_bias, PairKey(x, y)); }

double Model::ViewBias(const std::string& label) const { return BiasOf(view_bias, label); }

double Model::ProbOfFeatures(const Features& f, double pair, double view) const {
  std::optional<double> z = Logit(f, pair, view);
  return z ? 1 / (1 + Exp(-*z)) : 0;
}

std::optional<double> Model::Logit(const Features& f, double pair, double view) const {
  bool any = false;
  for (size_t i = 0; i < 5; ++i) any = any || (use[i] && !std::isnan(f[i]));
  if (!any) return std::nullopt;
  const auto& w = *weights;
  double z = w[0] + pair + view;
  for (size_t i = 0; i < kFeatures; ++i) {
    if (!use[i]) continue;
    double x = std::isnan(f[i]) ? (*feat_mean)[i] : f[i];
    z += x * w[i + 1];
  }
  return z;
}

Model RawModel() {
  Model m;
  m.kind = "day";
  m.raw = true;
  return m;
}

}  // namespace tavrel::xcam
