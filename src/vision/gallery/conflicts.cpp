// Settling a sample in conflict: keep it, discard it, or move it to another
// person and judge it again there.
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {

std::optional<Sample> Store::ResolveConflict(const std::string& id, const std::string& action,
                                             const std::string& person_id) {
  if (action != "keep" && action != "discard" && action != "move") throw Invalid("action");
  Update([&](Wtx& tx) {
    SampleRow row = GetSampleRow(tx.db(), id);
    const Sample& s = row.sample;
    if (s.status != "conflict") throw Error(kErrNotConflict);
    tx.MarkDirty();
    if (action == "keep") {
      tx.Exec(
          "UPDATE samples SET status = 'accepted', reason = '', conflict_person = '', conflict_sim = 0 "
          "WHERE id = ?",
          id);
      Refresh(tx, {s.person_id});
      return;
    }
    if (action == "discard") {
      DeleteSampleTx(tx, row);
      Refresh(tx, {s.person_id});
      return;
    }
    if (person_id == s.person_id) throw Invalid("sample already belongs to that person");
    PersonExists(tx.db(), person_id);
    tx.Exec("UPDATE samples SET person_id = ? WHERE id = ?", person_id, id);
    const ModelTag model = Tag(s.type);
    Verdict v{.status = "pending"};
    if (auto vec = LoadEmbedding(tx.db(), id, "plain", model)) {
      SampleRow moved = row;
      moved.sample.person_id = person_id;
      v = Judge(tx, *vec, moved);
    }
    if (v.status != "accepted" && v.status != "conflict") tx.Exec("DELETE FROM embeddings WHERE sample_id = ?", id);
    const ModelTag tag = v.status == "pending" ? ModelTag{} : model;
    tx.Exec(
        "UPDATE samples SET status = ?, reason = ?, conflict_person = ?, conflict_sim = ?, model_name = ?, "
        "model_version = ? WHERE id = ?",
        v.status, v.reason, v.person_id, double(v.similarity), tag.name, tag.version, id);
    Refresh(tx, {s.person_id, person_id});
  });
  if (action == "discard") return std::nullopt;
  return GetSample(id);
}

}  // namespace tavrel::gallery
