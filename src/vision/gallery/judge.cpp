// Judging a sample against its person and everyone else, embeddings, and
// the similarities that review and suggestions use.
#include <array>

#include "vision/gallery/candidates.h"
#include "vision/gallery/cosine/cosine.h"
#include "vision/gallery/prototypes.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

const Modality kFace = "face";

std::vector<std::span<const float>> Vectors(const std::vector<Candidate>& cands) {
  std::vector<std::span<const float>> out;
  out.reserve(cands.size());
  for (const auto& c : cands) out.emplace_back(c.vec);
  return out;
}

// Sources where the owner or a guided step vouches for the person, so an
// unusual picture of them is not questioned.
bool Vouched(const std::string& source) { return source == "guided" || source == "relabel" || source == "tag"; }

}  // namespace

Store::Verdict Store::Judge(Wtx& tx, std::span<const float> vec, const SampleRow& row) {
  const Sample& s = row.sample;
  const int64_t dups = MapDb([&] {
    return *tx.db().QueryInt(
        "SELECT COUNT(*) FROM samples WHERE person_id = ? AND type = ? AND id != ? AND content_mac = ? "
        "AND (seq < ? OR status = 'accepted')",
        s.person_id, s.type, s.id, row.mac, row.seq);
  });
  if (dups > 0) return {.status = "rejected", .reason = "duplicate"};
  std::vector<Candidate> cands = LoadCandidates(tx.db(), *keys_, s.person_id, s.type, "plain", Tag(s.type));
  std::erase_if(cands, [&](const Candidate& c) { return c.sample_id == s.id; });
  for (const auto& c : cands) {
    if (Cosine(c.vec, vec) >= thresholds_.duplicate) return {.status = "rejected", .reason = "duplicate"};
  }
  if (s.type != kFace) return {};
  const float own = cands.empty() ? -1.f : Cosine(vec, MeanVec(Vectors(cands)));
  const double norm = SquaredNorm(vec);
  std::string best_person;
  float best = -1;
  for (const auto& [person, protos] : LoadPrototypes(tx.db(), *keys_, "plain", Tag(kFace))) {
    if (person == s.person_id) continue;
    float c = protos.Best(vec, norm);
    // Equal similarities go to the smaller id, whatever the map's order.
    if (c > best || (c == best && !best_person.empty() && person < best_person)) {
      best = c;
      best_person = person;
    }
  }
  if (!best_person.empty() && best >= thresholds_.face_match && own < best + 2 * thresholds_.sibling_margin) {
    return {"conflict", "matches_other_person", best_person, best};
  }
  if (!Vouched(s.source) && cands.size() >= 3 && own < thresholds_.face_reject) {
    return {.status = "conflict", .reason = "unlike_person"};
  }
  return {};
}

std::optional<std::vector<float>> Store::LoadEmbedding(store::Db& q, const std::string& sample_id,
                                                       const std::string& variant, const ModelTag& model) {
  std::optional<base::Bytes> sealed = MapDb([&]() -> std::optional<base::Bytes> {
    auto s = q.Query(
        "SELECT data FROM embeddings WHERE sample_id = ? AND variant = ? AND model_name = ? AND model_version = ?",
        sample_id, variant, model.name, model.version);
    if (!s.Step()) return std::nullopt;
    return s.Blob(0);
  });
  if (!sealed) return std::nullopt;
  return OpenEmbedding(*keys_, *sealed, sample_id, variant, model);
}

void Store::StoreEmbeddings(Wtx& tx, const std::string& sample_id, const ModelTag& model,
                            const std::map<std::string, std::vector<float>>* vectors) {
  tx.Exec("DELETE FROM embeddings WHERE sample_id = ? AND model_name = ? AND model_version = ?", sample_id, model.name,
          model.version);
  if (vectors == nullptr) return;
  for (const char* variant : {"plain", "masked"}) {
    auto it = vectors->find(variant);
    if (it == vectors->end() || it->second.empty()) continue;
    tx.Exec("INSERT INTO embeddings (sample_id, variant, model_name, model_version, data) VALUES (?, ?, ?, ?, ?)",
            sample_id, variant, model.name, model.version,
            SealEmbedding(*keys_, it->second, sample_id, variant, model));
  }
}

std::map<std::string, float> Store::FaceConsistency(const std::string& person_id) {
  Reader r = Read();
  std::vector<Candidate> cands = LoadCandidates(*r, *keys_, person_id, kFace, "plain", Tag(kFace));
  std::map<std::string, float> out;
  if (cands.size() < 3) return out;
  std::vector<std::span<const float>> all = Vectors(cands);
  for (size_t i = 0; i < cands.size(); ++i) {
    std::vector<std::span<const float>> others = all;
    others.erase(others.begin() + i);
    out[cands[i].sample_id] = Cosine(cands[i].vec, MeanVec(others));
  }
  return out;
}

Store::FaceSimilarityResult Store::FaceSimilarity(const std::string& person_id, std::span<const float> face) {
  Reader r = Read();
  FaceSimilarityResult out;
  std::vector<Candidate> cands = LoadCandidates(*r, *keys_, person_id, kFace, "plain", Tag(kFace));
  out.enough = cands.size() >= 3;
  if (out.enough) out.own = Cosine(face, MeanVec(Vectors(cands)));
  const double norm = SquaredNorm(face);
  for (const auto& [person, protos] : LoadPrototypes(*r, *keys_, "plain", Tag(kFace))) {
    if (person == person_id) continue;
    float c = protos.Best(face, norm);
    if (c > out.other_similarity) {
      out.other_similarity = c;
      out.other = person;
    }
  }
  return out;
}

std::optional<std::vector<float>> Store::SampleEmbedding(const std::string& id) {
  Reader r = Read();
  SampleRow row = GetSampleRow(*r, id);
  return LoadEmbedding(*r, id, "plain", Tag(row.sample.type));
}

}  // namespace tavrel::gallery
