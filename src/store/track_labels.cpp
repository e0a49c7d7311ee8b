#include "store/track_labels.h"

#include "store/bound_rows.h"
#include "store/json_list.h"
#include "store/missing_schema.h"
#include "store/rows.h"

namespace tavrel::store {
namespace {

bool NoLabelTable(const std::exception& e) {
  return std::string_view(e.what()).find("no such table: track_labels") != std::string_view::npos;
}

const std::string& LabelSelect() {
  static const std::string sql =
      "SELECT track_id, event_id, did, track, start_ms, end_ms, verdict, COALESCE(person_id, ''), "
      "COALESCE(was_person_id, ''), was_kind, COALESCE(was_by, ''), correction, sample_ids, by_device, at_ms, "
      "frame_ids, samples_pending FROM track_labels";
  return sql;
}

TrackLabel ScanLabel(const Stmt& q) {
  TrackLabel l;
  l.track_id = q.Text(0);
  l.event_id = q.Text(1);
  l.did = q.Text(2);
  l.track = static_cast<uint64_t>(q.Int(3));
  l.start_ms = q.Int(4);
  l.end_ms = q.Int(5);
  l.verdict = q.Text(6);
  l.person_id = q.Text(7);
  l.was_person_id = q.Text(8);
  l.was_kind = q.Text(9);
  l.was_by = q.Text(10);
  l.correction = q.Bool(11);
  l.by_device = q.Text(13);
  l.at_ms = q.Int(14);
  l.frame_ids = DecodeOptList(q.Text(15), "frame_ids");
  l.sample_ids = DecodeList(q.Text(12), "sample_ids");
  l.pending = q.Bool(16);
  return l;
}

// Absent frames are stored as empty text, a present list as its array.
std::string EncodeFrames(const std::optional<std::vector<std::string>>& frame_ids) {
  return frame_ids ? EncodeList(*frame_ids) : std::string();
}

}  // namespace

void PutTrackLabel(Store& s, const TrackLabel& l) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO track_labels (track_id, event_id, did, track, start_ms, end_ms, verdict, person_id, "
        "was_person_id, was_kind, was_by, correction, sample_ids, by_device, at_ms, frame_ids, samples_pending) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (track_id) DO UPDATE SET "
        "event_id = excluded.event_id, verdict = excluded.verdict, person_id = excluded.person_id, "
        "correction = excluded.correction, sample_ids = excluded.sample_ids, by_device = excluded.by_device, "
        "at_ms = excluded.at_ms, start_ms = excluded.start_ms, end_ms = excluded.end_ms, "
        "frame_ids = excluded.frame_ids, samples_pending = excluded.samples_pending",
        l.track_id, l.event_id, l.did, static_cast<int64_t>(l.track), l.start_ms, l.end_ms, l.verdict,
        OptText{l.person_id}, OptText{l.was_person_id}, l.was_kind, OptText{l.was_by}, l.correction,
        EncodeList(l.sample_ids), l.by_device, l.at_ms, EncodeFrames(l.frame_ids), l.pending);
  });
}

bool SetLabelSamples(Store& s, std::string_view track_id, int64_t at_ms, const std::vector<std::string>& sample_ids,
                     const std::optional<std::vector<std::string>>& frame_ids) {
  return s.Run([&](Db& db) {
    return db.Run(
               "UPDATE track_labels SET sample_ids = ?, frame_ids = ?, samples_pending = 0 "
               "WHERE track_id = ? AND at_ms = ? AND samples_pending = 1",
               EncodeList(sample_ids), EncodeFrames(frame_ids), track_id, at_ms) > 0;
  });
}

std::vector<TrackLabel> PendingLabels(Store& s, int64_t limit) {
  static const std::string sql = LabelSelect() + " WHERE samples_pending = 1 ORDER BY at_ms LIMIT ?";
  return EmptyWhen(NoLabelTable, [&] { return ListRows<TrackLabel>(s, ScanLabel, sql, limit); });
}

void DeleteTrackLabel(Store& s, std::string_view track_id) {
  s.Run([&](Db& db) { db.Run("DELETE FROM track_labels WHERE track_id = ?", track_id); });
}

std::map<std::string, TrackLabel> TrackLabels(Store& s, const std::vector<std::string>& track_ids) {
  std::map<std::string, TrackLabel> out;
  if (track_ids.empty()) return out;
  Where w;
  w.AddIn("track_id", track_ids);
  std::string sql = LabelSelect() + w.Sql();
  for (auto& l : EmptyWhen(NoLabelTable, [&] { return ListBoundRows<TrackLabel>(s, ScanLabel, sql, w.values); })) {
    std::string id = l.track_id;
    out.emplace(std::move(id), std::move(l));
  }
  return out;
}

TrackLabel GetTrackLabel(Store& s, std::string_view track_id) {
  static const std::string sql = LabelSelect() + " WHERE track_id = ?";
  try {
    return OneRow<TrackLabel>(s, ScanLabel, sql, track_id);
  } catch (const std::exception& e) {
    if (NoLabelTable(e)) throw Error(kErrNotFound);
    throw;
  }
}

std::vector<TrackLabel> ListTrackLabels(Store& s, std::string_view did, std::string_view person_id,
                                        int64_t since_ms, int64_t limit) {
  Where w;
  if (!did.empty()) w.Add("did = ?", std::string(did));
  if (!person_id.empty()) w.Add("person_id = ?", std::string(person_id));
  if (since_ms > 0) w.Add("at_ms > ?", since_ms);
  w.values.emplace_back(limit < 1 ? int64_t{500} : limit);
  std::string sql = LabelSelect() + w.Sql() + " ORDER BY at_ms, track_id LIMIT ?";
  return EmptyWhen(NoLabelTable, [&] { return ListBoundRows<TrackLabel>(s, ScanLabel, sql, w.values); });
}

std::vector<std::string> RecentlyTaggedPeople(Store& s, int64_t limit) {
  return EmptyWhen(NoLabelTable, [&] {
    return ListRows<std::string>(
        s, [](const Stmt& q) { return q.Text(0); },
        "SELECT person_id FROM track_labels WHERE person_id IS NOT NULL AND person_id <> '' GROUP BY person_id "
        "ORDER BY max(at_ms) DESC, person_id LIMIT ?",
        limit);
  });
}

void ForgetPersonLabels(Db& db, std::string_view person_id) {
  try {
    db.Run("DELETE FROM track_labels WHERE person_id = ?", person_id);
  } catch (const std::exception& e) {
    if (!NoLabelTable(e)) throw;
  }
  try {
    db.Run("UPDATE track_labels SET was_person_id = NULL WHERE was_person_id = ?", person_id);
  } catch (const std::exception& e) {
    if (!NoLabelTable(e)) throw;
  }
}

void ForgetPersonLabels(Store& s, std::string_view person_id) {
  s.Run([&](Db& db) { ForgetPersonLabels(db, person_id); });
}

void ForgetUnknownFace(Store& s, std::string_view event_id) {
  s.Run([&](Db& db) { db.Run("DELETE FROM unknown_faces WHERE event_id = ?", event_id); });
}

}  // namespace tavrel::store
