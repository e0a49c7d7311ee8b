// Prototypes and thresholds per face model, written only when they change
// so a refresh that changes nothing leaves the snapshot alone.
#include "vision/gallery/prototypes.h"

#include <cmath>
#include <unordered_set>

#include "vision/gallery/cosine/cosine.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

const Modality kFace = "face";
// A person's own spread is estimated from this many vectors or more, as
// mean minus this many standard deviations of nearest-neighbour cosines.
constexpr size_t kMinSpreadVectors = 3;
constexpr double kDeviations = 2;

}  // namespace

std::vector<float> MeanVec(const std::vector<std::span<const float>>& vectors) {
  if (vectors.empty()) return {};
  std::vector<float> sum(vectors[0].size(), 0.f);
  for (const auto& v : vectors) {
    for (size_t i = 0; i < std::min(v.size(), sum.size()); ++i) sum[i] += v[i];
  }
  double n2 = SquaredNorm(sum);
  if (n2 == 0) return sum;
  float inv = float(1 / std::sqrt(n2));
  for (float& x : sum) x *= inv;
  return sum;
}

std::vector<const Candidate*> FarthestPoints(std::vector<const Candidate*> chosen,
                                             const std::vector<const Candidate*>& pool, size_t k) {
  std::vector<float> nearest(pool.size(), -2.f);
  std::vector<bool> taken(pool.size(), false);
  for (size_t i = 0; i < pool.size(); ++i) {
    for (const Candidate* c : chosen) nearest[i] = std::max(nearest[i], Cosine(pool[i]->vec, c->vec));
  }
  while (chosen.size() < k) {
    size_t pick = pool.size();
    for (size_t i = 0; i < pool.size(); ++i) {
      if (taken[i]) continue;
      if (pick == pool.size()) {
        pick = i;
        continue;
      }
      const Candidate &a = *pool[i], &b = *pool[pick];
      if (nearest[i] < nearest[pick] ||
          (nearest[i] == nearest[pick] && (a.quality > b.quality || (a.quality == b.quality && a.seq < b.seq)))) {
        pick = i;
      }
    }
    if (pick == pool.size()) break;
    chosen.push_back(pool[pick]);
    taken[pick] = true;
    for (size_t i = 0; i < pool.size(); ++i) {
      if (!taken[i]) nearest[i] = std::max(nearest[i], Cosine(pool[i]->vec, pool[pick]->vec));
    }
  }
  return chosen;
}

std::vector<const Candidate*> SelectPrototypes(const std::vector<Candidate>& candidates, size_t k) {
  std::vector<const Candidate*> user, automatic;
  for (const auto& c : candidates) (c.auto_ ? automatic : user).push_back(&c);
  return FarthestPoints(FarthestPoints({}, user, k), automatic, k);
}

float PersonThreshold(const std::vector<std::span<const float>>& vectors, const Thresholds& t, float sibling) {
  float level = t.face_match;
  if (vectors.size() >= kMinSpreadVectors) {
    double sum = 0, sum_sq = 0;
    for (size_t i = 0; i < vectors.size(); ++i) {
      float nn = -1;
      for (size_t j = 0; j < vectors.size(); ++j) {
        if (j != i) nn = std::max(nn, Cosine(vectors[i], vectors[j]));
      }
      sum += nn;
      sum_sq += double(nn) * nn;
    }
    double n = double(vectors.size());
    double m = sum / n;
    double v = std::max(0.0, sum_sq / n - m * m);
    float e = float(m - kDeviations * std::sqrt(v));
    level = std::max(level, e);
  }
  if (sibling >= -1) level = std::max(level, sibling + t.sibling_margin);
  return std::min(level, t.face_match_max);
}

void Store::Refresh(Wtx& tx, const std::vector<std::string>& person_ids) {
  const ModelTag model = Tag(kFace);
  std::unordered_set<std::string> seen;
  for (const auto& id : person_ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    CapAutoSamples(tx, id);
    RebuildPrototypes(tx, id, model);
  }
  RebuildThresholds(tx, model, person_ids);
}

void Store::CapAutoSamples(Wtx& tx, const std::string& person_id) {
  std::vector<std::string> ids = QueryStrings(
      tx.db(), "SELECT id FROM samples WHERE person_id = ? AND origin = 'auto' AND status = 'accepted' ORDER BY seq",
      person_id);
  for (size_t i = 0; i + kMaxAutoSamples < ids.size(); ++i) {
    DeleteSampleTx(tx, GetSampleRow(tx.db(), ids[i]));
    tx.MarkDirty();
  }
}

void Store::RebuildPrototypes(Wtx& tx, const std::string& person_id, const ModelTag& model) {
  for (const char* variant : {"plain", "masked"}) {
    std::vector<Candidate> cands = LoadCandidates(tx.db(), *keys_, person_id, kFace, variant, model);
    std::vector<const Candidate*> selection = SelectPrototypes(cands, kMaxPrototypes);
    std::vector<std::string> stored =
        QueryStrings(tx.db(),
                     "SELECT sample_id FROM prototypes WHERE person_id = ? AND variant = ? AND model_name = ? AND "
                     "model_version = ? ORDER BY idx",
                     person_id, variant, model.name, model.version);
    bool same = stored.size() == selection.size();
    for (size_t i = 0; same && i < stored.size(); ++i) same = stored[i] == selection[i]->sample_id;
    if (same) continue;
    tx.Exec("DELETE FROM prototypes WHERE person_id = ? AND variant = ? AND model_name = ? AND model_version = ?",
            person_id, variant, model.name, model.version);
    for (size_t i = 0; i < selection.size(); ++i) {
      const Candidate& c = *selection[i];
      tx.Exec(
          "INSERT INTO prototypes (person_id, variant, model_name, model_version, idx, sample_id, data) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          person_id, variant, model.name, model.version, int64_t(i), c.sample_id,
          SealPrototype(*keys_, c.vec, person_id, variant, model, c.sample_id));
    }
    tx.MarkDirty();
  }
}

float Closeness(const VectorSet& first, const VectorSet& second) {
  float c = -1;
  for (size_t a = 0; a < first.size(); ++a) c = std::max(c, second.Best(first[a], first.norm2(a)));
  return c;
}

std::vector<float> PairwiseBest(const std::vector<const VectorSet*>& sets) {
  const size_t n = sets.size();
  std::vector<float> best(n * n, -1.f);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) best[i * n + j] = best[j * n + i] = Closeness(*sets[i], *sets[j]);
  }
  return best;
}

}  // namespace tavrel::gallery
