#include "store/checkins.h"

#include "store/rows.h"

namespace tavrel::store {
namespace {

constexpr std::string_view kMemberColumns =
    "group_id, person_id, COALESCE(external_id, ''), COALESCE(role, ''), COALESCE(consent_by, ''), "
    "consent_written, COALESCE(consent_purpose, ''), COALESCE(consent_ms, 0), joined_ms";

constexpr std::string_view kCheckinColumns =
    "id, COALESCE(person_id, ''), person_key, person_name, point_id, kind, at_ms, confidence, masked, "
    "COALESCE(event_id, ''), source, COALESCE(edited_by, ''), method, provisional, COALESCE(did, '')";

constexpr std::string_view kPendingColumns =
    "id, COALESCE(person_id, ''), person_key, person_name, point_id, kind, at_ms, confidence, masked, "
    "COALESCE(event_id, ''), method, COALESCE(did, '')";

std::string Select(std::string_view columns, std::string_view table, std::string_view rest = {}) {
  return "SELECT " + std::string(columns) + " FROM " + std::string(table) + std::string(rest);
}

std::optional<double> OptReal(const Stmt& q, int col) {
  if (q.IsNull(col)) return std::nullopt;
  return q.Real(col);
}

MemberInfo ScanMember(const Stmt& q) {
  return {q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Bool(5), q.Text(6), q.Int(7), q.Int(8)};
}

Checkin ScanCheckin(const Stmt& q) {
  return {q.Text(0), q.Text(1), q.Text(2),  q.Text(3),  q.Text(4),  q.Text(5),  q.Int(6),  OptReal(q, 7),
          q.Bool(8), q.Text(9), q.Text(10), q.Text(11), q.Text(12), q.Bool(13), q.Text(14)};
}

PendingCheckin ScanPending(const Stmt& q) {
  return {q.Text(0), q.Text(1),     q.Text(2), q.Text(3), q.Text(4),  q.Text(5),
          q.Int(6),  OptReal(q, 7), q.Bool(8), q.Text(9), q.Text(10), q.Text(11)};
}

// The filter's conditions; nullopt when it selects nothing.
std::optional<Where> CheckinWhere(const CheckinFilter& f) {
  Where w;
  w.Add("at_ms >= ?", f.from_ms);
  if (f.to_ms > 0) w.Add("at_ms <= ?", f.to_ms);
  if (f.person_ids) {
    if (f.person_ids->empty()) return std::nullopt;
    w.AddIn("person_id", *f.person_ids);
  }
  if (f.point_ids) {
    if (f.point_ids->empty()) return std::nullopt;
    w.AddIn("point_id", *f.point_ids);
  }
  if (!f.person_key.empty()) w.Add("person_key = ?", f.person_key);
  if (!f.kind.empty()) w.Add("kind = ?", f.kind);
  if (!f.except_id.empty()) w.Add("id <> ?", f.except_id);
  if (!f.with_provisional) w.Add("provisional = 0");
  if (!f.cursor_id.empty()) {
    w.Add(f.ascending ? "(at_ms > ? OR (at_ms = ? AND id > ?))" : "(at_ms < ? OR (at_ms = ? AND id < ?))", f.cursor_ms,
          f.cursor_ms, f.cursor_id);
  }
  return w;
}

}  // namespace

std::vector<MemberInfo> MemberInfos(Store& s) {
  static const std::string sql =
      Select(kMemberColumns, "group_member_info", " ORDER BY group_id, joined_ms, person_id");
  return ListRows<MemberInfo>(s, ScanMember, sql);
}

MemberInfo GetMemberInfo(Store& s, std::string_view group_id, std::string_view person_id) {
  static const std::string sql = Select(kMemberColumns, "group_member_info", " WHERE group_id = ? AND person_id = ?");
  return OneRow<MemberInfo>(s, ScanMember, sql, group_id, person_id);
}

void PutMemberInfo(Store& s, const MemberInfo& m) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO group_member_info (group_id, person_id, external_id, role, consent_by, consent_written, "
        "consent_purpose, consent_ms, joined_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (group_id, person_id) DO UPDATE SET external_id = excluded.external_id, role = excluded.role, "
        "consent_by = excluded.consent_by, consent_written = excluded.consent_written, "
        "consent_purpose = excluded.consent_purpose, consent_ms = excluded.consent_ms, joined_ms = excluded.joined_ms",
        m.group_id, m.person_id, OptText{m.external_id}, OptText{m.role}, OptText{m.consent_by}, m.consent_written,
        OptText{m.consent_purpose}, OptInt{m.consent_ms}, m.joined_ms);
  });
}

void DeleteMemberInfo(Store& s, std::string_view group_id, std::string_view person_id) {
  s.Run([&](Db& db) {
    if (group_id.empty()) {
      db.Run("DELETE FROM group_member_info WHERE person_id = ?", person_id);
    } else if (person_id.empty()) {
      db.Run("DELETE FROM group_member_info WHERE group_id = ?", group_id);
    } else {
      db.Run("DELETE FROM group_member_info WHERE group_id = ? AND person_id = ?", group_id, person_id);
    }
  });
}

std::vector<StoredPoint> CheckinPoints(Store& s) {
  return ListRows<StoredPoint>(
      s,
      [](const Stmt& q) {
        return StoredPoint{q.Text(0), q.Text(1), q.Int(2)};
      },
      "SELECT id, definition, created_ms FROM checkin_points ORDER BY created_ms, id");
}

StoredPoint GetCheckinPoint(Store& s, std::string_view id) {
  return OneRow<StoredPoint>(
      s,
      [](const Stmt& q) {
        return StoredPoint{q.Text(0), q.Text(1), q.Int(2)};
      },
      "SELECT id, definition, created_ms FROM checkin_points WHERE id = ?", id);
}

void PutCheckinPoint(Store& s, std::string_view id, std::string_view definition, int64_t created_ms) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO checkin_points (id, definition, created_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET definition = excluded.definition",
        id, definition, created_ms);
  });
}

void AddCheckinPoint(Store& s, const StoredPoint& p, int64_t max_points) {
  s.Tx([&](Db& db) {
    if (db.QueryInt("SELECT count(*) FROM checkin_points").value_or(0) >= max_points) throw Error(kErrTooManyPoints);
    db.Run("INSERT INTO checkin_points (id, definition, created_ms) VALUES (?, ?, ?)", p.id, p.definition,
           p.created_ms);
  });
}

void DeleteCheckinPoint(Store& s, std::string_view id) {
  s.Run([&](Db& db) { db.Run("DELETE FROM checkin_points WHERE id = ?", id); });
}

void PutCheckinIn(Db& db, const Checkin& c) {
  db.Run(
      "INSERT INTO checkins (id, person_id, person_key, person_name, point_id, kind, at_ms, confidence, masked, "
      "event_id, source, edited_by, method, provisional, did) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET person_id = excluded.person_id, person_key = excluded.person_key, "
      "person_name = excluded.person_name, point_id = excluded.point_id, kind = excluded.kind, "
      "at_ms = excluded.at_ms, confidence = excluded.confidence, masked = excluded.masked, "
      "event_id = excluded.event_id, source = excluded.source, edited_by = excluded.edited_by, "
      "method = excluded.method, provisional = excluded.provisional, did = excluded.did",
      c.id, OptText{c.person_id}, c.person_key, c.person_name, c.point_id, c.kind, c.at_ms, c.confidence, c.masked,
      OptText{c.event_id}, c.source, OptText{c.edited_by}, c.method, c.provisional, OptText{c.did});
}

void PutCheckin(Store& s, const Checkin& c) {
  s.Run([&](Db& db) { PutCheckinIn(db, c); });
}

Checkin GetCheckin(Store& s, std::string_view id) {
  static const std::string sql = Select(kCheckinColumns, "checkins", " WHERE id = ?");
  return OneRow<Checkin>(s, ScanCheckin, sql, id);
}

void DeleteCheckinIn(Db& db, std::string_view id) { db.Run("DELETE FROM checkins WHERE id = ?", id); }

void DeleteCheckin(Store& s, std::string_view id) {
  s.Run([&](Db& db) { DeleteCheckinIn(db, id); });
}

namespace {

// Each row of the filter, in its order, of the columns given.
template <class Visit>
void EachCheckin(Db& db, const CheckinFilter& f, std::string_view columns, Visit visit) {
  auto w = CheckinWhere(f);
  if (!w) return;
  std::string sql =
      Select(columns, "checkins", w->Sql()) + (f.ascending ? " ORDER BY at_ms, id" : " ORDER BY at_ms DESC, id DESC");
  if (f.limit > 0) {
    sql += " LIMIT ?";
    w->values.emplace_back(f.limit);
  }
  Stmt q = db.Prepare(sql);
  q.BindValues(w->values);
  while (q.Step()) visit(q);
}

}  // namespace

std::vector<Checkin> CheckinsIn(Db& db, const CheckinFilter& f) {
  std::vector<Checkin> out;
  EachCheckin(db, f, kCheckinColumns, [&](const Stmt& q) { out.push_back(ScanCheckin(q)); });
  return out;
}

void VisitCheckins(Store& s, const CheckinFilter& f, const std::function<void(const CheckinView&)>& visit) {
  s.Run([&](Db& db) {
    EachCheckin(db, f, "id, COALESCE(person_id, ''), person_key, person_name, point_id, kind, at_ms",
                [&](const Stmt& q) {
                  visit(CheckinView{q.TextView(0), q.TextView(1), q.TextView(2), q.TextView(3), q.TextView(4),
                                    q.TextView(5), q.Int(6)});
                });
  });
}

std::vector<Checkin> Checkins(Store& s, const CheckinFilter& f) {
  return s.Run([&](Db& db) { return CheckinsIn(db, f); });
}

int64_t CountCheckins(Store& s, const CheckinFilter& f) {
  auto w = CheckinWhere(f);
  if (!w) return 0;
  return s.Run([&](Db& db) {
    Stmt q = db.Prepare("SELECT count(*) FROM checkins" + w->Sql());
    q.BindValues(w->values);
    q.Step();
    return q.Int(0);
  });
}

std::map<std::string, std::string> LatestKinds(Store& s, CheckinFilter f) {
  f.ascending = true;
  f.limit = 0;
  std::map<std::string, std::string> out;
  for (Checkin& c : Checkins(s, f)) out[c.person_key] = std::move(c.kind);
  return out;
}

bool CheckinForEvent(Store& s, std::string_view event_id, std::string_view point_id, std::string_view kind) {
  return s.Run([&](Db& db) {
    return db.QueryInt(
                 "SELECT (SELECT count(*) FROM checkins WHERE event_id = ?1 AND point_id = ?2 AND kind = ?3) + "
                 "(SELECT count(*) FROM checkin_pending WHERE event_id = ?1 AND point_id = ?2 AND kind = ?3)",
                 event_id, point_id, kind)
               .value_or(0) > 0;
  });
}

Checkin LatestCheckinOf(Store& s, std::string_view person_key) {
  static const std::string sql =
      Select(kCheckinColumns, "checkins", " WHERE person_key = ? ORDER BY at_ms DESC, id DESC LIMIT 1");
  return OneRow<Checkin>(s, ScanCheckin, sql, person_key);
}

void PutPending(Store& s, const PendingCheckin& p) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO checkin_pending (id, person_id, person_key, person_name, point_id, kind, at_ms, confidence, "
        "masked, event_id, method, did) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p.id, OptText{p.person_id}, p.person_key, p.person_name, p.point_id, p.kind.empty() ? "seen" : p.kind, p.at_ms,
        p.confidence, p.masked, OptText{p.event_id}, p.method, OptText{p.did});
  });
}

PendingCheckin GetPending(Store& s, std::string_view id) {
  static const std::string sql = Select(kPendingColumns, "checkin_pending", " WHERE id = ?");
  return OneRow<PendingCheckin>(s, ScanPending, sql, id);
}

std::vector<PendingCheckin> PendingList(Store& s, int64_t limit) {
  static const std::string sql = Select(kPendingColumns, "checkin_pending", " ORDER BY at_ms DESC, id DESC LIMIT ?");
  return ListRows<PendingCheckin>(s, ScanPending, sql, limit);
}

bool HasPending(Store& s, std::string_view person_key, std::string_view point_id, std::string_view kind,
                int64_t from_ms, int64_t to_ms) {
  return s.Run([&](Db& db) {
    return db
        .QueryInt(
            "SELECT 1 FROM checkin_pending WHERE person_key = ? AND point_id = ? AND kind = ? "
            "AND at_ms >= ? AND at_ms <= ? LIMIT 1",
            person_key, point_id, kind, from_ms, to_ms)
        .has_value();
  });
}

void DeletePending(Store& s, std::string_view id) {
  s.Run([&](Db& db) { db.Run("DELETE FROM checkin_pending WHERE id = ?", id); });
}

void PrunePending(Store& s, int64_t before_ms, int64_t keep) {
  s.Run([&](Db& db) {
    db.Run("DELETE FROM checkin_pending WHERE at_ms < ?", before_ms);
    db.Run(
        "DELETE FROM checkin_pending WHERE id NOT IN "
        "(SELECT id FROM checkin_pending ORDER BY at_ms DESC, id DESC LIMIT ?)",
        keep);
  });
}

void ReplaceCheckinDaysIn(Db& db, std::string_view person_key, std::string_view from_day,
                          const std::vector<CheckinDay>& days) {
  db.Run("DELETE FROM checkin_days WHERE person_key = ? AND day >= ?", person_key, from_day);
  for (const CheckinDay& d : days) {
    db.Run(
        "INSERT INTO checkin_days (person_key, day, first_in_ms, last_out_ms, present_ms, complete, count) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        person_key, d.day, OptInt{d.first_in_ms}, OptInt{d.last_out_ms}, d.present_ms, d.complete, d.count);
  }
}

void ReplaceCheckinDays(Store& s, std::string_view person_key, std::string_view from_day,
                        const std::vector<CheckinDay>& days) {
  s.Tx([&](Db& db) { ReplaceCheckinDaysIn(db, person_key, from_day, days); });
}

std::vector<CheckinDay> CheckinDays(Store& s, const std::optional<std::vector<std::string>>& person_keys,
                                    std::string_view from_day, std::string_view to_day) {
  if (person_keys && person_keys->empty()) return {};
  Where w;
  w.Add("day >= ?", std::string(from_day));
  w.Add("day <= ?", std::string(to_day));
  if (person_keys) w.AddIn("person_key", *person_keys);
  return s.Run([&](Db& db) {
    Stmt q = db.Prepare(
        "SELECT person_key, day, COALESCE(first_in_ms, 0), COALESCE(last_out_ms, 0), present_ms, complete, count "
        "FROM checkin_days" +
        w.Sql() + " ORDER BY person_key, day");
    q.BindValues(w.values);
    std::vector<CheckinDay> out;
    while (q.Step()) out.push_back({q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Int(4), q.Bool(5), q.Int(6)});
    return out;
  });
}

bool MarkCheckinRule(Store& s, std::string_view rule_id, std::string_view person_key, std::string_view day) {
  return s.Run([&](Db& db) {
    return db.Run("INSERT OR IGNORE INTO checkin_marks (rule_id, person_key, day) VALUES (?, ?, ?)", rule_id,
                  person_key, day) == 1;
  });
}

std::vector<Presence> Presences(Store& s) {
  return ListRows<Presence>(
      s,
      [](const Stmt& q) {
        return Presence{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Text(4), q.Text(5), q.Text(6), q.Int(7)};
      },
      "SELECT person_key, state, since_ms, COALESCE(last_seen_ms, 0), COALESCE(point_id, ''), "
      "COALESCE(in_id, ''), COALESCE(out_id, ''), updated_ms FROM checkin_presence ORDER BY person_key");
}

void PutPresenceIn(Db& db, const Presence& p) {
  db.Run(
      "INSERT INTO checkin_presence (person_key, state, since_ms, last_seen_ms, point_id, in_id, out_id, "
      "updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (person_key) DO UPDATE SET "
      "state = excluded.state, since_ms = excluded.since_ms, last_seen_ms = excluded.last_seen_ms, "
      "point_id = excluded.point_id, in_id = excluded.in_id, out_id = excluded.out_id, "
      "updated_ms = excluded.updated_ms",
      p.person_key, p.state, p.since_ms, OptInt{p.last_seen_ms}, OptText{p.point_id}, OptText{p.in_id},
      OptText{p.out_id}, p.updated_ms);
}

void PutPresence(Store& s, const Presence& p) {
  s.Run([&](Db& db) { PutPresenceIn(db, p); });
}

void AnonymizeCheckins(Store& s, std::string_view person_key, std::string_view anon_key) {
  s.Tx([&](Db& db) {
    db.Run("UPDATE checkins SET person_id = NULL, person_key = ? WHERE person_key = ?", anon_key, person_key);
    db.Run("UPDATE checkin_pending SET person_id = NULL, person_key = ? WHERE person_key = ?", anon_key, person_key);
    db.Run("UPDATE checkin_days SET person_key = ? WHERE person_key = ?", anon_key, person_key);
    db.Run("UPDATE checkin_marks SET person_key = ? WHERE person_key = ?", anon_key, person_key);
    db.Run("DELETE FROM checkin_presence WHERE person_key IN (?, ?)", anon_key, person_key);
  });
}

void DeleteCheckinsOf(Store& s, std::string_view person_key) {
  s.Tx([&](Db& db) {
    for (std::string_view table :
         {"checkins", "checkin_pending", "checkin_days", "checkin_marks", "checkin_presence"}) {
      db.Run("DELETE FROM " + std::string(table) + " WHERE person_key = ?", person_key);
    }
  });
}

void ClearCheckins(Store& s) {
  s.Tx([](Db& db) {
    for (std::string_view table : {"checkins", "checkin_pending", "checkin_days", "checkin_marks", "checkin_points",
                                   "group_member_info", "checkin_presence"}) {
      db.Run("DELETE FROM " + std::string(table));
    }
  });
}

}  // namespace tavrel::store
