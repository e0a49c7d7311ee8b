#include "store/training.h"

#include <set>

#include "store/bound_rows.h"
#include "store/rows.h"

namespace tavrel::store {
namespace {

// Deletes the event's frames whose id is not in keep. The ids are read to
// the end before the first delete.
void DeleteFramesExcept(Db& db, std::string_view event_id, const std::set<std::string, std::less<>>& keep) {
  std::vector<std::string> ids;
  {
    Stmt q = db.Query("SELECT frame_id FROM event_frames WHERE event_id = ?", event_id);
    while (q.Step()) ids.push_back(q.Text(0));
  }
  for (const auto& id : ids) {
    if (!keep.contains(id)) db.Run("DELETE FROM event_frames WHERE frame_id = ?", id);
  }
}

constexpr std::string_view kFrameSelect = "SELECT frame_id, event_id, track_id, ts_ms, meta, created_ms";

EventFrame ScanFrame(const Stmt& q) { return {q.Text(0), q.Text(1), q.Text(2), q.Int(3), q.Text(4), {}, q.Int(5)}; }

TrackPath ScanPath(const Stmt& q) {
  return {q.Text(0), q.Text(1), static_cast<uint64_t>(q.Int(2)), q.Text(3), q.Text(4), q.Text(5), q.Int(6), q.Int(7)};
}

}  // namespace

void PutHarvest(Store& s, const Harvest& h, const std::vector<EventFrame>& frames,
                const std::vector<std::string>& keep_ids) {
  std::set<std::string, std::less<>> surviving(keep_ids.begin(), keep_ids.end());
  for (const auto& f : frames) surviving.insert(f.id);
  s.Tx([&](Db& db) {
    DeleteFramesExcept(db, h.event_id, surviving);
    for (const auto& f : frames) {
      db.Run(
          "INSERT INTO event_frames (frame_id, event_id, track_id, ts_ms, meta, jpeg, created_ms) "
          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (frame_id) DO UPDATE SET event_id = excluded.event_id, "
          "track_id = excluded.track_id, ts_ms = excluded.ts_ms, meta = excluded.meta, jpeg = excluded.jpeg, "
          "created_ms = excluded.created_ms",
          f.id, h.event_id, f.track_id, f.ts_ms, f.meta, f.jpeg, h.created_ms);
    }
    db.Run(
        "INSERT INTO event_harvests (event_id, state, sig, meta, created_ms) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (event_id) DO UPDATE SET state = excluded.state, sig = excluded.sig, meta = excluded.meta, "
        "created_ms = excluded.created_ms",
        h.event_id, h.state, h.sig, h.meta, h.created_ms);
  });
}

Harvest HarvestOf(Store& s, std::string_view event_id) {
  return OneRow<Harvest>(
      s,
      [](const Stmt& q) {
        return Harvest{q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Int(4)};
      },
      "SELECT event_id, state, sig, meta, created_ms FROM event_harvests WHERE event_id = ?", event_id);
}

std::vector<EventFrame> EventFrames(Store& s, std::string_view event_id) {
  static const std::string sql =
      std::string(kFrameSelect) + " FROM event_frames WHERE event_id = ? ORDER BY track_id, ts_ms, frame_id";
  return ListRows<EventFrame>(s, ScanFrame, sql, event_id);
}

EventFrame GetEventFrame(Store& s, std::string_view event_id, std::string_view frame_id) {
  static const std::string sql =
      std::string(kFrameSelect) + ", jpeg FROM event_frames WHERE frame_id = ? AND event_id = ?";
  return OneRow<EventFrame>(
      s,
      [](const Stmt& q) {
        EventFrame f = ScanFrame(q);
        f.jpeg = q.Blob(6);
        return f;
      },
      sql, frame_id, event_id);
}

int64_t PruneHarvests(Store& s, int64_t before_ms, const KeepFrames& keep) {
  auto events = ListRows<std::string>(
      s, [](const Stmt& q) { return q.Text(0); }, "SELECT event_id FROM event_harvests WHERE created_ms < ? LIMIT ?",
      before_ms, kHarvestPruneBatch);
  for (const auto& event_id : events) {
    auto kept = keep(event_id);
    std::set<std::string, std::less<>> keep_set(kept.begin(), kept.end());
    s.Run([&](Db& db) {
      DeleteFramesExcept(db, event_id, keep_set);
      db.Run("DELETE FROM event_harvests WHERE event_id = ?", event_id);
    });
  }
  return static_cast<int64_t>(events.size());
}

std::map<std::string, std::string> ViewPriors(Store& s) {
  return s.Run([](Db& db) {
    std::map<std::string, std::string> out;
    Stmt q = db.Query("SELECT did, data FROM view_priors");
    while (q.Step()) out[q.Text(0)] = q.Text(1);
    return out;
  });
}

void PutViewPrior(Store& s, std::string_view did, std::string_view data, int64_t now_ms) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO view_priors (did, data, updated_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (did) DO UPDATE SET data = excluded.data, updated_ms = excluded.updated_ms",
        did, data, now_ms);
  });
}

void PutTrackPath(Store& s, const TrackPath& p) {
  try {
    s.Run([&](Db& db) {
      db.Run(
          "INSERT INTO event_tracks (event_id, did, track_id, kind, person_id, points, start_ms, updated_ms) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (event_id) DO UPDATE SET kind = excluded.kind, "
          "person_id = excluded.person_id, points = excluded.points, start_ms = excluded.start_ms, "
          "updated_ms = excluded.updated_ms",
          p.event_id, p.did, static_cast<int64_t>(p.track_id), p.kind, OptText{p.person_id}, p.points, p.start_ms,
          p.updated_ms);
    });
  } catch (const DbError& e) {
    // The event row is gone: the caller drops the path.
    if (IsForeignKey(e)) throw Error(kErrNotFound);
    throw;
  }
}

std::vector<TrackPath> TrackPaths(Store& s, const std::vector<std::string>& event_ids) {
  if (event_ids.empty()) return {};
  Where w;
  w.AddIn("event_id", event_ids);
  return ListBoundRows<TrackPath>(s, ScanPath,
                                  "SELECT event_id, did, track_id, kind, COALESCE(person_id, ''), points, start_ms, "
                                  "updated_ms FROM event_tracks" +
                                      w.Sql() + " ORDER BY start_ms, event_id",
                                  w.values);
}

}  // namespace tavrel::store
