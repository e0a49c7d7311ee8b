#include "vision/xcam/prob_table.h"

#include <algorithm>
#include <cmath>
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
double CosineOrMissing(const std::vector<float>& x, double x2, const std::vector<float>& y, double y2) {
  if (x.empty() || x.size() != y.size()) return kMissing;
  return gallery::CosineOf(gallery::Dot(x, y), x2, y2);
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

void ProbTable::ProbEach(const Model& m, const Query& q, std::span<const size_t> slots, std::span<double> out) const {
  constexpr size_t kChunk = 32;
  const auto& use = m.use;
  const EmbView& va = *q.view;
  for (size_t at = 0; at < slots.size(); at += kChunk) {
    size_t n = std::min(kChunk, slots.size() - at);
    std::array<Features, kChunk> f;
    std::array<double, kChunk> shape{}, gait{}, z{};
    std::array<bool, kChunk> done{}, matched{};
    // The features as FeaturesOf takes them, what needs Exp left for the
    // whole chunk at once.
    for (size_t j = 0; j < n; ++j) {
      const Row& r = rows_[slots[at + j]];
      // Codes made after Prepare have no bias and may be a's own.
      if (r.irregular || size_t(r.camera) >= q.pair_bias.size() || r.elev >= q.elevs) {
        out[at + j] = m.Prob(*q.emb, *r.emb);
        done[j] = true;
        continue;
      }
      matched[j] = q.main >= 0 && r.views[q.main].counted;
      const View& vb = r.views[matched[j] ? q.main : kAll];
      Features& x = f[j];
      x = {kMissing, kMissing, kMissing, kMissing, kMissing, 0, 0, 0};
      if (use[0]) x[0] = CosineOrMissing(va.deep, q.norm2[0], vb.full->deep, vb.norm2[0]);
      if (use[1]) x[1] = CosineOrMissing(va.col, q.norm2[1], vb.full->col, vb.norm2[1]);
      if (use[2]) x[2] = CosineOrMissing(va.col_raw, q.norm2[2], vb.full->col_raw, vb.norm2[2]);
      if (use[3]) shape[j] = SpreadExponent(va.shape, ShapeOf(vb), m.shape_std);
      if (use[4]) gait[j] = SpreadExponent(q.emb->gait, {r.gait.data(), r.gait_len}, m.gait_std);
      x[5] = r.camera == q.camera ? 1 : 0;
      x[6] = matched[j] ? q.main_known : 0;
      x[7] = q.elev_empty || r.elev < 0 ? 0 : r.elev == q.elev ? 1 : -1;
    }
    ExpEach({shape.data(), n});
    ExpEach({gait.data(), n});
    for (size_t j = 0; j < n; ++j) {
      if (done[j]) continue;
      const Row& r = rows_[slots[at + j]];
      Features& x = f[j];
      if (use[3]) {
        x[3] = shape[j];
        if (std::isnan(x[3])) x[3] = SpreadSim(q.all_shape, ShapeOf(r.views[kAll]), m.shape_std);
      }
      if (use[4]) x[4] = gait[j];
      std::optional<double> logit =
          m.Logit(x, q.pair_bias[r.camera], matched[j] ? q.view_bias_main : q.view_bias_mixed);
      if (!logit) {
        out[at + j] = 0;
        done[j] = true;
      } else {
        z[j] = -*logit;
      }
    }
    ExpEach({z.data(), n});
    for (size_t j = 0; j < n; ++j)
      if (!done[j]) out[at + j] = 1 / (1 + z[j]);
  }
}

}  // namespace tavrel::xcam
