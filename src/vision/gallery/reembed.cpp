// Re-embedding after a model change: the samples lacking a vector of the
// current model, the job that gives them one, and the switch that drops the
// old models' rows once it completed.
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {

std::vector<std::string> Store::StaleSamples(store::Db& q) {
  std::vector<std::string> out;
  for (std::string_view m : kModalities) {
    const ModelTag model = Tag(Modality(m));
    for (auto& id : QueryStrings(q,
                                 "SELECT s.id FROM samples s WHERE s.type = ? AND s.status IN ('accepted', 'conflict') "
                                 "AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.sample_id = s.id AND e.variant = "
                                 "'plain' AND e.model_name = ? AND e.model_version = ?) ORDER BY s.seq",
                                 m, model.name, model.version)) {
      out.push_back(std::move(id));
    }
  }
  for (std::string_view m : kModalities) {
    if (m == "face" || !HasModel(Modality(m))) continue;
    for (auto& id : QueryStrings(
             q, "SELECT id FROM samples WHERE type = ? AND status = 'pending' AND source = 'guided' ORDER BY seq", m)) {
      out.push_back(std::move(id));
    }
  }
  return out;
}

int64_t Store::StaleCount() {
  try {
    Reader r = Read();
    return int64_t(StaleSamples(*r).size());
  } catch (const std::exception&) {
    return 0;
  }
}

Job Store::StartReembed() {
  if (extractor_ == nullptr) throw Error(kErrNoExtractor);
  Job job;
  Update([&](Wtx& tx) {
    std::vector<std::string> running = QueryStrings(
        tx.db(), "SELECT id FROM jobs WHERE kind = 'reembed' AND state IN ('queued', 'running') ORDER BY seq LIMIT 1");
    if (!running.empty()) throw JobRunningError(running[0]);
    job = InsertJob(tx, "reembed", "", StaleSamples(tx.db()));
  });
  Kick();
  return job;
}

void Store::ReembedItem(Job& job, const JobItem& item) {
  const std::optional<SampleRow> row = [&] {
    Reader r = Read();
    return FindSampleRow(*r, item.sample_id);
  }();
  if (!row) return SkipItem(job, item);
  const Sample& s = row->sample;
  const ModelTag model = Tag(s.type);
  if (s.status == "pending" && s.source == "guided" && s.type != "face" && HasModel(s.type)) {
    return JudgeItem(job, item, model, *row, s.person_id);
  }
  bool has = [&] {
    Reader r = Read();
    return LoadEmbedding(*r, s.id, "plain", model).has_value();
  }();
  if (has || (s.status != "accepted" && s.status != "conflict")) return SkipItem(job, item);
  const Extraction x = ExtractSample(*row);
  std::optional<Event> sample_event;
  UpdateItem(*row, x, [&](Wtx& tx, const std::string& thumb) {
    std::optional<SampleRow> cur = Reread(tx, job, item, s.person_id);
    if (!cur) return false;
    const Sample& now = cur->sample;
    Verdict v{now.status, now.reason, now.conflict_with ? now.conflict_with->person_id : "",
              now.conflict_with ? now.conflict_with->similarity : 0.f};
    auto plain = x.embeddings.find("plain");
    if (!x.reason.empty()) {
      v = {"rejected", x.reason, "", 0};
    } else if (plain == x.embeddings.end() || plain->second.empty()) {
      v = {"rejected", "no_embedding", "", 0};
    } else {
      CheckComparable(tx, model, now.id, x);
    }
    // A kept conflict counts as accepted.
    sample_event =
        WriteVerdict(tx, job, item, model, *cur, x, v, v.status == "rejected" ? "rejected" : "accepted", thumb);
    return true;
  });
  PublishItem(job, sample_event);
}

void Store::SwitchModel(Wtx& tx) {
  for (std::string_view m : kModalities) {
    const ModelTag model = Tag(Modality(m));
    tx.Exec(
        "DELETE FROM embeddings WHERE sample_id IN (SELECT id FROM samples WHERE type = ?) AND (model_name != ? OR "
        "model_version != ?)",
        m, model.name, model.version);
    tx.Exec(
        "INSERT INTO models (modality, name, version) VALUES (?, ?, ?) ON CONFLICT(modality) DO UPDATE SET name = "
        "excluded.name, version = excluded.version",
        m, model.name, model.version);
  }
  const ModelTag face = Tag("face"), body = Tag("body");
  tx.Exec("DELETE FROM prototypes WHERE model_name != ? OR model_version != ?", face.name, face.version);
  tx.Exec("DELETE FROM profiles WHERE model_name != ? OR model_version != ?", face.name, face.version);
  tx.Exec("DELETE FROM body_samples WHERE model_name != ? OR model_version != ?", body.name, body.version);
  tx.MarkDirty();
  Refresh(tx, QueryStrings(tx.db(), "SELECT id FROM people ORDER BY seq"));
}

}  // namespace tavrel::gallery
