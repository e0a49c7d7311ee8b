// Body samples: how a body vector enters, how many survive per person, and
// whether a guided session's faces confirm the person.
#include "base/ids.h"
#include "vision/gallery/candidates.h"
#include "vision/gallery/cosine/cosine.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

// Per person and body model: this many per guided view bucket, this many in all.
constexpr size_t kPerBucket = 4;
constexpr size_t kPerPerson = 16;

// Survival order: latest effective expiry, then newest, then id.
constexpr char kSurvival[] = " ORDER BY MAX(b.expires_at, b.then_expires_at) DESC, b.created_at DESC, b.id";

}  // namespace

std::string Store::BodyBucketOf(const std::string& label) {
  if (label == "top") return "top";
  if (label == "front" || label == "front_left" || label == "front_right") return "front";
  if (label == "left" || label == "right") return "side";
  if (label == "back" || label == "back_left" || label == "back_right") return "back";
  return "";
}

void Store::InsertBodySample(Wtx& tx, const std::string& person_id, const std::string& sample_id,
                             std::span<const float> vec, const std::string& origin, int64_t expires_at,
                             int64_t then_expires_at, const std::string& bucket) {
  const std::string id = base::NewId("bod_");
  const ModelTag model = Tag("body");
  tx.Exec(
      "INSERT INTO body_samples (id, person_id, sample_id, origin, expires_at, then_expires_at, model_name, "
      "model_version, data, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, person_id, store::OptText{sample_id}, origin, expires_at, then_expires_at, model.name, model.version,
      keys_->SealVec(vec, {labels::kBody, id, person_id}), clock_.NowMs());
  if (!bucket.empty()) {
    std::vector<std::string> in_bucket;
    MapDb([&] {
      auto s = tx.db().Query(std::string("SELECT b.id, s.guided_label FROM body_samples b JOIN samples s ON "
                                         "s.id = b.sample_id WHERE b.person_id = ? AND b.model_name = ? AND "
                                         "b.model_version = ? AND s.source IN ('guided', 'tag')") +
                                 kSurvival,
                             person_id, model.name, model.version);
      while (s.Step()) {
        if (BodyBucketOf(s.Text(1)) == bucket) in_bucket.push_back(s.Text(0));
      }
    });
    for (size_t i = kPerBucket; i < in_bucket.size(); ++i)
      tx.Exec("DELETE FROM body_samples WHERE id = ?", in_bucket[i]);
  }
  std::vector<std::string> all = QueryStrings(
      tx.db(),
      std::string(
          "SELECT b.id FROM body_samples b WHERE b.person_id = ? AND b.model_name = ? AND b.model_version = ?") +
          kSurvival,
      person_id, model.name, model.version);
  for (size_t i = kPerPerson; i < all.size(); ++i) tx.Exec("DELETE FROM body_samples WHERE id = ?", all[i]);
  tx.MarkDirty();
}

bool Store::GuidedFaceConfirmed(store::Db& q, const std::string& person_id, const std::string& session) {
  const ModelTag face = Tag("face");
  std::vector<std::vector<float>> mine, others;
  MapDb([&] {
    auto s = q.Query(
        "SELECT s.id, s.guided_session, e.data FROM samples s JOIN embeddings e ON e.sample_id = s.id WHERE "
        "s.person_id = ? AND s.type = 'face' AND s.status = 'accepted' AND e.variant = 'plain' AND "
        "e.model_name = ? AND e.model_version = ? ORDER BY s.seq",
        person_id, face.name, face.version);
    while (s.Step()) {
      (s.Text(1) == session ? mine : others).push_back(OpenEmbedding(*keys_, s.Blob(2), s.Text(0), "plain", face));
    }
  });
  if (mine.empty()) return false;
  if (others.empty()) return true;
  for (const auto& a : mine) {
    for (const auto& b : others) {
      if (Cosine(a, b) >= thresholds_.face_match) return true;
    }
  }
  return false;
}

}  // namespace tavrel::gallery
