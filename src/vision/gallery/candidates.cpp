#include "vision/gallery/candidates.h"

#include "vision/gallery/db_errors.h"
#include "vision/gallery/labels.h"

namespace tavrel::gallery {

base::Bytes SealEmbedding(const Keyset& keys, std::span<const float> vec, const std::string& sample_id,
                          const std::string& variant, const ModelTag& model) {
  return keys.SealVec(vec, {labels::kEmbedding, sample_id, variant, model.name, model.version});
}

std::vector<float> OpenEmbedding(const Keyset& keys, std::span<const uint8_t> sealed, const std::string& sample_id,
                                 const std::string& variant, const ModelTag& model) {
  return keys.OpenVec(sealed, {labels::kEmbedding, sample_id, variant, model.name, model.version});
}

base::Bytes SealPrototype(const Keyset& keys, std::span<const float> vec, const std::string& person_id,
                          const std::string& variant, const ModelTag& model, const std::string& sample_id) {
  return keys.SealVec(vec, {labels::kPrototype, person_id, variant, model.name, model.version, sample_id});
}

std::vector<Candidate> LoadCandidates(store::Db& q, const Keyset& keys, const std::string& person_id,
                                      const Modality& modality, const std::string& variant, const ModelTag& model) {
  return MapDb([&] {
    std::vector<Candidate> out;
    auto s = q.Query(
        "SELECT s.id, s.seq, s.quality, s.origin, e.data FROM samples s JOIN embeddings e ON e.sample_id = s.id "
        "WHERE s.person_id = ? AND s.type = ? AND s.status = 'accepted' AND e.variant = ? AND e.model_name = ? "
        "AND e.model_version = ? ORDER BY s.seq",
        person_id, modality, variant, model.name, model.version);
    while (s.Step()) {
      Candidate c;
      c.sample_id = s.Text(0);
      c.seq = s.Int(1);
      c.quality = float(s.Real(2));
      c.auto_ = s.Text(3) == "auto";
      c.vec = OpenEmbedding(keys, s.Blob(4), c.sample_id, variant, model);
      out.push_back(std::move(c));
    }
    return out;
  });
}

std::unordered_map<std::string, VectorSet> LoadPrototypes(store::Db& q, const Keyset& keys, const std::string& variant,
                                                          const ModelTag& model) {
  return MapDb([&] {
    std::unordered_map<std::string, VectorSet> out;
    auto s = q.Query(
        "SELECT person_id, sample_id, data FROM prototypes WHERE variant = ? AND model_name = ? AND model_version = ? "
        "ORDER BY person_id, idx",
        variant, model.name, model.version);
    while (s.Step()) {
      std::string person = s.Text(0);
      std::vector<float> v =
          keys.OpenVec(s.Blob(2), {labels::kPrototype, person, variant, model.name, model.version, s.Text(1)});
      out[person].Add(v);
    }
    return out;
  });
}

}  // namespace tavrel::gallery
