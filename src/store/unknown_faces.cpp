#include "store/unknown_faces.h"

#include "store/bound_rows.h"
#include "store/rows.h"

namespace tavrel::store {

namespace {

void Put(Db& db, const UnknownFace& f) {
  db.Run(
      "INSERT INTO unknown_faces (event_id, cluster_id, embedding, at_ms) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (event_id) DO UPDATE SET cluster_id = excluded.cluster_id, embedding = excluded.embedding, "
      "at_ms = excluded.at_ms",
      f.event_id, OptText{f.cluster_id}, OptText{f.embedding}, f.at_ms);
}

}  // namespace

void PutUnknownFace(Store& s, const UnknownFace& f) {
  s.Run([&](Db& db) { Put(db, f); });
}

void PutUnknownFaces(Store& s, std::span<const UnknownFace> faces) {
  s.Tx([&](Db& db) {
    for (const auto& f : faces) Put(db, f);
  });
}

std::vector<UnknownFace> UnknownFaces(Store& s) {
  std::vector<UnknownFace> out;
  VisitUnknownFaces(s, [&](const UnknownFaceView& f) {
    out.push_back({std::string(f.event_id), std::string(f.cluster_id), std::string(f.embedding), f.at_ms});
  });
  return out;
}

void VisitUnknownFaces(Store& s, const std::function<void(const UnknownFaceView&)>& visit) {
  s.Run([&](Db& db) {
    Stmt q = db.Query(
        "SELECT event_id, COALESCE(cluster_id, ''), COALESCE(embedding, ''), at_ms FROM unknown_faces "
        "ORDER BY at_ms, event_id");
    while (q.Step()) visit(UnknownFaceView{q.TextView(0), q.TextView(1), q.TextView(2), q.Int(3)});
  });
}

void DeleteUnknownCluster(Store& s, std::string_view cluster_id) {
  s.Run([&](Db& db) {
    db.Run("UPDATE unknown_faces SET cluster_id = NULL, embedding = NULL WHERE cluster_id = ?", cluster_id);
  });
}

void PruneUnknownFaces(Store& s, int64_t before_ms) {
  s.Run([&](Db& db) {
    if (before_ms == 0) {
      db.Run("DELETE FROM unknown_faces");
    } else {
      db.Run("DELETE FROM unknown_faces WHERE at_ms < ?", before_ms);
    }
  });
}

std::vector<ClusterFace> ClusterFaces(Store& s) {
  return ListRows<ClusterFace>(
      s,
      [](const Stmt& q) {
        return ClusterFace{q.Text(0), q.Text(1), q.Int(2), q.Text(3), q.Text(4), q.Text(5), q.Int(6), q.Int(7)};
      },
      "SELECT u.event_id, u.cluster_id, u.at_ms, e.did, COALESCE(e.snapshot, ''), COALESCE(e.merged_into, ''), "
      "e.start_ms, e.end_ms FROM unknown_faces u JOIN events e ON e.id = u.event_id "
      "WHERE u.cluster_id IS NOT NULL ORDER BY u.at_ms DESC, u.event_id DESC");
}

void PutMotionSpan(Store& s, std::string_view did, int64_t start_ms, int64_t end_ms) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO motion_spans (did, start_ms, end_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (did, start_ms) DO UPDATE SET end_ms = max(end_ms, excluded.end_ms)",
        did, start_ms, end_ms);
  });
}

std::optional<MotionSpan> LastMotionSpan(Store& s, std::string_view did) {
  return s.Run([&](Db& db) -> std::optional<MotionSpan> {
    Stmt q = db.Query("SELECT start_ms, end_ms FROM motion_spans WHERE did = ? ORDER BY start_ms DESC LIMIT 1", did);
    if (!q.Step()) return std::nullopt;
    return MotionSpan{q.Int(0), q.Int(1)};
  });
}

std::vector<MotionSpan> MotionSpans(Store& s, std::string_view did, int64_t from_ms, int64_t to_ms, int64_t limit) {
  return ListRows<MotionSpan>(
      s,
      [](const Stmt& q) {
        return MotionSpan{q.Int(0), q.Int(1)};
      },
      "SELECT start_ms, end_ms FROM motion_spans WHERE did = ? AND end_ms >= ? AND start_ms <= ? "
      "ORDER BY start_ms LIMIT ?",
      did, from_ms, to_ms, AtMost(limit));
}

int64_t PruneMotion(Store& s, int64_t before_ms) {
  return s.Run([&](Db& db) { return db.Run("DELETE FROM motion_spans WHERE end_ms < ?", before_ms); });
}

void DeleteMotion(Store& s, std::string_view did, int64_t from_ms, int64_t to_ms) {
  s.Run([&](Db& db) {
    if (did.empty()) {
      db.Run("DELETE FROM motion_spans WHERE end_ms >= ? AND start_ms <= ?", from_ms, to_ms);
    } else {
      db.Run("DELETE FROM motion_spans WHERE did = ? AND end_ms >= ? AND start_ms <= ?", did, from_ms, to_ms);
    }
  });
}

}  // namespace tavrel::store
