// The two reads that judging, prototypes, thresholds and the matching
// snapshot share: a person's accepted samples of one modality with their
// opened embeddings, and everyone's stored face prototypes. Both read
// through q (a reader or a write transaction's connection) and never write;
// database failures go through DbErr, a vector that does not open is
// kErrDecrypt.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/db.h"
#include "vision/gallery/index.h"
#include "vision/gallery/keyset.h"
#include "vision/gallery/types.h"

namespace tavrel::gallery {

struct Candidate {
  std::string sample_id;
  int64_t seq = 0;  // the sample's creation order
  float quality = 0;
  bool auto_ = false;  // origin "auto"
  std::vector<float> vec;
};

// The person's accepted samples of the modality that have an embedding of
// the variant and model, oldest first.
std::vector<Candidate> LoadCandidates(store::Db& q, const Keyset& keys, const std::string& person_id,
                                      const Modality& modality, const std::string& variant, const ModelTag& model);

// Every person's prototypes of the variant and model, in rank order; a person
// without prototype rows has no entry.
std::unordered_map<std::string, VectorSet> LoadPrototypes(store::Db& q, const Keyset& keys, const std::string& variant,
                                                          const ModelTag& model);

// The associated data of sealed vectors.
base::Bytes SealEmbedding(const Keyset& keys, std::span<const float> vec, const std::string& sample_id,
                          const std::string& variant, const ModelTag& model);
std::vector<float> OpenEmbedding(const Keyset& keys, std::span<const uint8_t> sealed, const std::string& sample_id,
                                 const std::string& variant, const ModelTag& model);
base::Bytes SealPrototype(const Keyset& keys, std::span<const float> vec, const std::string& person_id,
                          const std::string& variant, const ModelTag& model, const std::string& sample_id);

}  // namespace tavrel::gallery
