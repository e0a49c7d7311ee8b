#include "store/recording.h"

#include "store/bound_rows.h"
#include "store/rows.h"

namespace tavrel::store {
namespace {

constexpr int64_t kClipsAtMost = 4;

constexpr std::string_view kSegmentColumns =
    "id, did, quality, start_ms, end_ms, bytes, path, codec, width, height, frames";

Segment ScanSegment(const Stmt& q) {
  return {q.Int(0),  q.Text(1), q.Text(2), q.Int(3), q.Int(4), q.Int(5),
          q.Text(6), q.Text(7), q.Int(8),  q.Int(9), q.Int(10)};
}

// Segments matching w, by start then id; sql_limit is bound as is (-1: all).
std::vector<Segment> ListSegments(Store& s, Where w, int64_t sql_limit = -1) {
  std::string sql =
      "SELECT " + std::string(kSegmentColumns) + " FROM segments" + w.Sql() + " ORDER BY start_ms, id LIMIT ?";
  w.values.emplace_back(sql_limit);
  return ListBoundRows<Segment>(s, ScanSegment, sql, w.values);
}

Where CameraQuality(std::string_view did, std::string_view quality) {
  Where w;
  w.Add("did = ?", std::string(did));
  if (!quality.empty()) w.Add("quality = ?", std::string(quality));
  return w;
}

constexpr std::string_view kClipColumns =
    "event_id, part, did, quality, start_ms, end_ms, bytes, path, codec, width, height, fps, pre_roll_ms, "
    "post_roll_ms, truncated, pinned, state, created_ms";

EventClip ScanClip(const Stmt& q) {
  EventClip c;
  c.event_id = q.Text(0);
  c.part = q.Int(1);
  c.did = q.Text(2);
  c.quality = q.Text(3);
  c.start_ms = q.Int(4);
  c.end_ms = q.Int(5);
  c.bytes = q.Int(6);
  c.path = q.Text(7);
  c.codec = q.Text(8);
  c.width = q.Int(9);
  c.height = q.Int(10);
  c.fps = q.Real(11);
  c.pre_roll_ms = q.Int(12);
  c.post_roll_ms = q.Int(13);
  c.truncated = q.Bool(14);
  c.pinned = q.Bool(15);
  c.state = q.Text(16);
  c.created_ms = q.Int(17);
  return c;
}

std::string ClipSelect(std::string_view rest) {
  return "SELECT " + std::string(kClipColumns) + " FROM event_clips " + std::string(rest);
}

SystemEvent ScanSystemEvent(const Stmt& q) { return {q.Int(0), q.Text(1), q.Text(2), q.Int(3), q.Text(4)}; }

constexpr std::string_view kSystemEventSelect =
    "SELECT id, kind, COALESCE(did, ''), at_ms, COALESCE(detail, '') FROM system_events ";

}  // namespace

int64_t AddSegment(Store& s, const Segment& seg) {
  return s.Run([&](Db& db) {
    // RETURNING gives the row's id on the update path too, where the last
    // inserted row id would name some earlier insert.
    auto id = db.QueryInt(
        "INSERT INTO segments (did, quality, start_ms, end_ms, bytes, path, codec, width, height, frames) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (path) DO UPDATE SET did = excluded.did, "
        "quality = excluded.quality, start_ms = excluded.start_ms, end_ms = excluded.end_ms, "
        "bytes = excluded.bytes, codec = excluded.codec, width = excluded.width, height = excluded.height, "
        "frames = excluded.frames RETURNING id",
        seg.did, seg.quality, seg.start_ms, seg.end_ms, seg.bytes, seg.path, seg.codec, seg.width, seg.height,
        seg.frames);
    if (!id) throw Error("store: add segment: no row id");
    return *id;
  });
}

std::vector<Segment> Segments(Store& s, std::string_view did, std::string_view quality, int64_t from_ms,
                              int64_t to_ms) {
  Where w = CameraQuality(did, quality);
  w.Add("end_ms >= ?", from_ms);
  w.Add("start_ms <= ?", to_ms);
  return ListSegments(s, std::move(w));
}

std::vector<SegmentSpan> SegmentSpans(Store& s, std::string_view did, int64_t from_ms, int64_t to_ms) {
  return s.Run([&](Db& db) {
    std::vector<SegmentSpan> out;
    Stmt q = db.Query(
        "SELECT quality, start_ms, end_ms FROM segments INDEXED BY segments_by_start "
        "WHERE did = ? AND end_ms >= ? AND start_ms <= ? ORDER BY start_ms, id",
        std::string(did), from_ms, to_ms);
    while (q.Step()) out.push_back({q.Text(0), q.Int(1), q.Int(2)});
    return out;
  });
}

std::vector<Segment> SegmentsFrom(Store& s, std::string_view did, std::string_view quality, int64_t after_ms,
                                  int64_t limit) {
  Where w = CameraQuality(did, quality);
  w.Add("end_ms > ?", after_ms);
  return ListSegments(s, std::move(w), AtMost(limit));
}

std::vector<Segment> OldestSegments(Store& s, std::string_view did, int64_t limit) {
  Where w;
  if (!did.empty()) w.Add("did = ?", std::string(did));
  return ListSegments(s, std::move(w), AtMost(limit));
}

std::vector<Segment> AllSegments(Store& s) { return ListSegments(s, {}); }

void DeleteSegment(Store& s, int64_t id) {
  s.Run([&](Db& db) { db.Run("DELETE FROM segments WHERE id = ?", id); });
}

std::map<std::string, int64_t> RingUsage(Store& s) {
  return s.Run([](Db& db) {
    std::map<std::string, int64_t> out;
    Stmt q = db.Query("SELECT did, bytes FROM segment_usage");
    while (q.Step()) out[q.Text(0)] = q.Int(1);
    return out;
  });
}

std::map<std::string, RecordedBytes> SegmentBytesSince(Store& s, std::string_view did, int64_t since_ms) {
  return s.Run([&](Db& db) {
    std::map<std::string, RecordedBytes> out;
    Stmt q = db.Query(
        "SELECT quality, sum(bytes), sum(end_ms - start_ms) FROM segments WHERE did = ? AND start_ms >= ? "
        "GROUP BY quality",
        did, since_ms);
    while (q.Step()) out[q.Text(0)] = {q.Int(1), q.Int(2)};
    return out;
  });
}

void PutEventClip(Store& s, const EventClip& c) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO event_clips (event_id, part, did, quality, start_ms, end_ms, bytes, path, codec, width, "
        "height, fps, pre_roll_ms, post_roll_ms, truncated, pinned, state, created_ms) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, COALESCE((SELECT pinned FROM events WHERE id = ?1), "
        "?16), 'ready', ?17) ON CONFLICT (event_id, part) DO UPDATE SET start_ms = excluded.start_ms, "
        "end_ms = excluded.end_ms, bytes = excluded.bytes, path = excluded.path, codec = excluded.codec, "
        "width = excluded.width, height = excluded.height, fps = excluded.fps, "
        "pre_roll_ms = excluded.pre_roll_ms, post_roll_ms = excluded.post_roll_ms, "
        "truncated = excluded.truncated, state = 'ready'",
        c.event_id, c.part, c.did, c.quality, c.start_ms, c.end_ms, c.bytes, c.path, c.codec, c.width, c.height, c.fps,
        c.pre_roll_ms, c.post_roll_ms, c.truncated, c.pinned, c.created_ms);
  });
}

std::vector<EventClip> EventClips(Store& s, std::string_view event_id) {
  static const std::string sql = ClipSelect("WHERE event_id = ? ORDER BY part");
  return ListRows<EventClip>(s, ScanClip, sql, event_id);
}

std::vector<EventClip> ClipsAt(Store& s, std::string_view did, int64_t at_ms) {
  static const std::string sql =
      ClipSelect("WHERE did = ? AND state = 'ready' AND start_ms <= ? AND end_ms > ? ORDER BY start_ms DESC LIMIT ?");
  return ListRows<EventClip>(s, ScanClip, sql, did, at_ms, at_ms, kClipsAtMost);
}

std::vector<EventClip> AllClips(Store& s) {
  static const std::string sql = ClipSelect("ORDER BY end_ms, event_id, part");
  return ListRows<EventClip>(s, ScanClip, sql);
}

std::vector<EventClip> ExpiringClips(Store& s, int64_t before_ms, int64_t limit) {
  static const std::string sql =
      ClipSelect("WHERE state = 'ready' AND pinned = 0 AND end_ms < ? ORDER BY end_ms LIMIT ?");
  return ListRows<EventClip>(s, ScanClip, sql, before_ms, AtMost(limit));
}

std::vector<EventClip> OrphanClips(Store& s) {
  static const std::string sql =
      ClipSelect("WHERE NOT EXISTS (SELECT 1 FROM events e WHERE e.id = event_clips.event_id)");
  return ListRows<EventClip>(s, ScanClip, sql);
}

ClipUsageTotals ClipUsage(Store& s) {
  return s.Run([](Db& db) {
    Stmt q = db.Query(
        "SELECT COALESCE(sum(CASE WHEN pinned = 0 THEN bytes END), 0), "
        "COALESCE(sum(CASE WHEN pinned <> 0 THEN bytes END), 0) FROM event_clips WHERE state = 'ready'");
    if (!q.Step()) return ClipUsageTotals{};
    return ClipUsageTotals{q.Int(0), q.Int(1)};
  });
}

ClipBytesTotal ClipBytesSince(Store& s, int64_t since_ms) {
  return s.Run([&](Db& db) {
    Stmt q = db.Query(
        "SELECT COALESCE(sum(bytes), 0), COALESCE(min(created_ms), 0) FROM event_clips "
        "WHERE state = 'ready' AND pinned = 0 AND created_ms >= ?",
        since_ms);
    if (!q.Step()) return ClipBytesTotal{};
    return ClipBytesTotal{q.Int(0), q.Int(1)};
  });
}

void ExpireClip(Store& s, std::string_view event_id, int64_t part) {
  s.Run([&](Db& db) {
    db.Run("UPDATE event_clips SET state = 'expired', bytes = 0 WHERE event_id = ? AND part = ?", event_id, part);
  });
}

void DeleteClipRows(Store& s, std::string_view event_id) {
  s.Run([&](Db& db) { db.Run("DELETE FROM event_clips WHERE event_id = ?", event_id); });
}

void SetClipsPinned(Store& s, std::string_view event_id, bool pinned) {
  s.Run([&](Db& db) { db.Run("UPDATE event_clips SET pinned = ? WHERE event_id = ?", pinned, event_id); });
}

RecordingSettings GetRecordingSettings(Store& s, std::string_view did) {
  return s.Run([&](Db& db) {
    RecordingSettings r;
    r.did = std::string(did);
    Stmt q = db.Query("SELECT mode, continuous_quality, audio FROM recording_settings WHERE did = ?", did);
    if (q.Step()) {
      r.mode = q.Text(0);
      r.continuous_quality = q.Text(1);
      r.audio = q.Bool(2);
    }
    return r;
  });
}

void PutRecordingSettings(Store& s, const RecordingSettings& r) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO recording_settings (did, mode, continuous_quality, audio) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (did) DO UPDATE SET mode = excluded.mode, continuous_quality = excluded.continuous_quality, "
        "audio = excluded.audio",
        r.did, r.mode, r.continuous_quality, r.audio);
  });
}

void AddSystemEvent(Store& s, const SystemEvent& e) {
  s.Run([&](Db& db) {
    db.Run("INSERT INTO system_events (kind, did, at_ms, detail) VALUES (?, ?, ?, ?)", e.kind, OptText{e.did}, e.at_ms,
           OptText{e.detail});
    db.Run(
        "DELETE FROM system_events WHERE id NOT IN "
        "(SELECT id FROM system_events ORDER BY at_ms DESC, id DESC LIMIT ?)",
        kSystemEventsKept);
  });
}

std::vector<SystemEvent> SystemEvents(Store& s, int64_t limit) {
  static const std::string sql = std::string(kSystemEventSelect) + "ORDER BY at_ms DESC, id DESC LIMIT ?";
  return ListRows<SystemEvent>(s, ScanSystemEvent, sql, AtMost(limit));
}

std::vector<SystemEvent> SystemEventsBefore(Store& s, int64_t before_at_ms, int64_t before_id, int64_t limit) {
  if (before_at_ms <= 0) return SystemEvents(s, limit);
  static const std::string sql = std::string(kSystemEventSelect) +
                                 "WHERE at_ms < ?1 OR (at_ms = ?1 AND id < ?2) ORDER BY at_ms DESC, id DESC LIMIT ?3";
  return ListRows<SystemEvent>(s, ScanSystemEvent, sql, before_at_ms, before_id, AtMost(limit));
}

void ClearRecordings(Store& s, bool keep_pinned) {
  s.Run([&](Db& db) {
    db.Run("DELETE FROM segments");
    db.Run("DELETE FROM motion_spans");
    db.Run(keep_pinned ? "DELETE FROM event_clips WHERE pinned = 0" : "DELETE FROM event_clips");
  });
}

}  // namespace tavrel::store
