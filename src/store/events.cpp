#include "store/events.h"

#include "store/bound_rows.h"
#include "store/event_rows.h"
#include "store/json_list.h"
#include "store/rows.h"
#include "store/track_labels.h"

namespace tavrel::store {
namespace {

const std::string& EventSelect() {
  static const std::string sql = "SELECT " + std::string(kEventColumns) + " FROM events";
  return sql;
}

constexpr std::string_view kRunColumns =
    "event_id, COALESCE(rule_id, ''), kind, COALESCE(name, ''), ok, COALESCE(status, 0), COALESCE(error, ''), "
    "COALESCE(duration_ms, 0), at_ms, COALESCE(fallback, ''), id";

ActionRun ScanRun(const Stmt& q) {
  return {q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Bool(4), q.Int(5), q.Text(6), q.Int(7), q.Int(8), q.Text(9)};
}

std::vector<ActionRun> ReadRuns(Db& db, std::string_view event_id) {
  static const std::string sql =
      "SELECT " + std::string(kRunColumns) + " FROM action_runs WHERE event_id = ? ORDER BY id";
  std::vector<ActionRun> out;
  Stmt q = db.Query(sql, event_id);
  while (q.Step()) out.push_back(ScanRun(q));
  return out;
}

StoredRule ScanRule(const Stmt& q) {
  base::Bytes def = q.Blob(1);
  return {q.Text(0), std::string(def.begin(), def.end()), q.Int(2), q.Int(3), q.Text(4)};
}

}  // namespace

Event ScanEvent(const Stmt& q) {
  Event e;
  e.id = q.Text(0);
  e.kind = q.Text(1);
  e.did = q.Text(2);
  e.start_ms = q.Int(3);
  e.end_ms = q.Int(4);
  e.open = q.Bool(5);
  e.track_id = static_cast<uint64_t>(q.Int(6));
  e.label = q.Text(7);
  e.person_id = q.Text(8);
  e.group_ids = DecodeList(q.Text(9), "group_ids");
  e.confidence = static_cast<float>(q.Real(10));
  e.masked = q.Bool(11);
  e.identity = q.Text(12);
  e.snapshot = q.Text(13);
  e.pinned = q.Bool(14);
  e.updated_ms = q.Int(15);
  e.incident_id = q.Text(16);
  return e;
}

void PutEvent(Store& s, const Event& e) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO events (id, kind, did, start_ms, end_ms, open, track_id, label, person_id, group_ids, "
        "confidence, masked, identity, snapshot, pinned, updated_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
        "kind = excluded.kind, end_ms = excluded.end_ms, open = excluded.open, label = excluded.label, "
        "person_id = excluded.person_id, group_ids = excluded.group_ids, confidence = excluded.confidence, "
        "masked = excluded.masked, identity = excluded.identity, snapshot = excluded.snapshot, "
        "updated_ms = excluded.updated_ms",
        e.id, e.kind, e.did, e.start_ms, e.end_ms, e.open, static_cast<int64_t>(e.track_id), e.label,
        OptText{e.person_id}, EncodeList(e.group_ids), static_cast<double>(e.confidence), e.masked, OptText{e.identity},
        OptText{e.snapshot}, e.pinned, e.updated_ms);
  });
}

bool UpdateEvent(Store& s, const Event& e) {
  int64_t changed = 0;
  s.Run([&](Db& db) {
    changed = db.Run(
        "UPDATE events SET kind = ?, end_ms = ?, open = ?, label = ?, person_id = ?, group_ids = ?, confidence = ?, "
        "masked = ?, identity = ?, snapshot = ?, updated_ms = ? WHERE id = ?",
        e.kind, e.end_ms, e.open, e.label, OptText{e.person_id}, EncodeList(e.group_ids),
        static_cast<double>(e.confidence), e.masked, OptText{e.identity}, OptText{e.snapshot}, e.updated_ms, e.id);
  });
  return changed > 0;
}

Event GetEvent(Store& s, std::string_view id) {
  static const std::string sql = EventSelect() + " WHERE id = ?";
  return OneRow<Event>(s, ScanEvent, sql, id);
}

std::vector<Event> ListEvents(Store& s, const EventFilter& f) {
  Where w;
  if (!f.kind.empty()) w.Add("kind = ?", f.kind);
  if (!f.did.empty()) w.Add("did = ?", f.did);
  if (!f.person_id.empty()) w.Add("person_id = ?", f.person_id);
  if (f.from_ms > 0) w.Add("start_ms >= ?", f.from_ms);
  if (f.to_ms > 0) w.Add("start_ms <= ?", f.to_ms);
  if (f.pinned) w.Add("pinned = ?", int64_t{*f.pinned ? 1 : 0});
  if (f.open) w.Add("open = ?", int64_t{*f.open ? 1 : 0});
  if (!f.before_id.empty()) {
    w.Add("(start_ms < ? OR (start_ms = ? AND id < ?))", f.before_ms, f.before_ms, f.before_id);
  }
  w.values.emplace_back(std::max<int64_t>(f.limit, 1));
  std::string sql = EventSelect() + w.Sql() + " ORDER BY start_ms DESC, id DESC LIMIT ?";
  return ListBoundRows<Event>(s, ScanEvent, sql, w.values);
}

void SetEventPinned(Store& s, std::string_view id, bool pinned) {
  s.Run([&](Db& db) {
    if (db.Run("UPDATE events SET pinned = ? WHERE id = ?", pinned, id) == 0) throw Error(kErrNotFound);
  });
}

std::string DeleteEvent(Store& s, std::string_view id) {
  return s.Tx([&](Db& db) {
    auto snapshot = db.QueryText("SELECT COALESCE(snapshot, '') FROM events WHERE id = ?", id);
    if (!snapshot) throw Error(kErrNotFound);
    db.Run("DELETE FROM events WHERE id = ?", id);
    return *snapshot;
  });
}

std::pair<std::vector<std::string>, std::vector<std::string>> ExpiredEvents(Store& s, int64_t before_ms,
                                                                             int64_t limit) {
  return s.Run([&](Db& db) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    const auto take = [&](Stmt q) {
      while (q.Step()) {
        out.first.push_back(q.Text(0));
        out.second.push_back(q.Text(1));
      }
    };
    // A displayed event goes whole, with the rows merged into it, once it is
    // unpinned, its review ended before the cut-off and none of its members
    // is open, pinned or ended later; a member of a kept event stays with
    // it. Within a group the displayed row comes last, so a batch that ends
    // inside a group never leaves members behind a deleted displayed row.
    // Rows never reviewed go by their own end. Each side reads its index in
    // order and stops at the batch: the first `limit` groups and rows hold
    // the batch, as every group has at least one row.
    take(db.Query(
        "WITH heads(id, end_ms) AS ("
        " SELECT d.id, d.review_end_ms FROM events d INDEXED BY events_review_end"
        " WHERE d.merged_into IS NULL AND d.review_kind IS NOT NULL AND d.review_end_ms < ?1"
        " AND d.pinned = 0 AND d.open = 0 AND d.end_ms < ?1"
        " AND NOT EXISTS (SELECT 1 FROM events m WHERE m.merged_into = d.id"
        " AND (m.open = 1 OR m.pinned = 1 OR m.end_ms >= ?1))"
        " ORDER BY d.review_end_ms, d.id LIMIT ?2), "
        "singles(id, snapshot, end_ms, start_ms) AS ("
        " SELECT id, snapshot, end_ms, start_ms FROM events INDEXED BY events_unreviewed_end"
        " WHERE merged_into IS NULL AND review_kind IS NULL AND end_ms < ?1 AND pinned = 0 AND open = 0"
        " ORDER BY end_ms, id LIMIT ?2), "
        "gone(id, snapshot, group_end, head, last, start_ms) AS ("
        " SELECT m.id, m.snapshot, h.end_ms, h.id, 0, m.start_ms FROM heads h JOIN events m ON m.merged_into = h.id"
        " UNION ALL SELECT d.id, d.snapshot, h.end_ms, h.id, 1, d.start_ms FROM heads h JOIN events d ON d.id = h.id"
        " UNION ALL SELECT id, snapshot, end_ms, id, 1, start_ms FROM singles) "
        "SELECT id, COALESCE(snapshot, '') FROM gone ORDER BY group_end, head, last, start_ms, id LIMIT ?2",
        before_ms, limit));
    // Rows merged into a row that is no displayed event (left behind by a
    // deletion) go by their own end, after the rest: finding them reads
    // every expired member, so only a last batch pays for it.
    if (int64_t(out.first.size()) < limit) {
      take(db.Query(
          "SELECT e.id, COALESCE(e.snapshot, '') FROM events e WHERE e.merged_into IS NOT NULL AND e.end_ms < ?1"
          " AND e.pinned = 0 AND e.open = 0 AND NOT EXISTS (SELECT 1 FROM events d WHERE d.id = e.merged_into"
          " AND d.merged_into IS NULL AND d.review_kind IS NOT NULL) ORDER BY e.end_ms, e.id LIMIT ?2",
          before_ms, limit - int64_t(out.first.size())));
    }
    return out;
  });
}

void DeleteEvents(Store& s, const std::vector<std::string>& ids) {
  s.Tx([&](Db& db) {
    for (const auto& id : ids) db.Run("DELETE FROM events WHERE id = ?", id);
  });
}

void CloseOpenEvents(Store& s) {
  s.Tx([](Db& db) {
    db.Run("UPDATE events SET open = 0 WHERE open = 1");
    // The reviewer never sees these closings, so the displayed events would
    // stay open for ever: with every row closed, all their members are.
    db.Run("UPDATE events SET review_open = 0 WHERE review_open = 1 AND " + DisplayedCondition(false));
  });
}

void UnlinkPerson(Store& s, std::string_view person_id) {
  // One transaction: a failure leaves the person named everywhere, never
  // unlinked in one place and still named in another.
  s.Tx([&](Db& db) {
    db.Run("UPDATE events SET person_id = NULL WHERE person_id = ?", person_id);
    ForgetPersonLabels(db, person_id);
    // The database rewrites each list element by element: only a string
    // element equal to the id goes (no character of the id is a pattern),
    // elements of any other type stay as they are, and a list that is not
    // a JSON array is left alone, so one odd row cannot stop the unlinking.
    db.Run(
        "UPDATE events SET review_people = (SELECT json_group_array(value) FROM json_each(events.review_people) "
        "WHERE NOT (type = 'text' AND value = ?1)) "
        "WHERE json_valid(review_people) AND json_type(review_people) = 'array' "
        "AND EXISTS (SELECT 1 FROM json_each(review_people) WHERE type = 'text' AND value = ?1)",
        person_id);
  });
}

void AddActionRun(Store& s, const ActionRun& r) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO action_runs (event_id, rule_id, kind, name, ok, status, error, duration_ms, at_ms, fallback, "
        "incident_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "(SELECT incident_id FROM events WHERE id = ?1))",
        r.event_id, OptText{r.rule_id}, r.kind, OptText{r.name}, r.ok, r.status, OptText{r.error}, r.duration_ms,
        r.at_ms, OptText{r.fallback});
  });
}

std::vector<ActionRun> ActionRuns(Store& s, std::string_view event_id) {
  return s.Run([&](Db& db) { return ReadRuns(db, event_id); });
}

std::vector<RuleFiring> RuleFirings(Store& s, std::string_view rule_id, int64_t before_id, int64_t limit) {
  return s.Run([&](Db& db) {
    std::vector<RuleFiring> out;
    {
      Stmt q = db.Query(
          "SELECT event_id, max(id) AS last FROM action_runs WHERE rule_id = ? GROUP BY event_id "
          "HAVING ? <= 0 OR last < ? ORDER BY last DESC LIMIT ?",
          rule_id, before_id, before_id, limit);
      while (q.Step()) out.push_back({q.Text(0), q.Int(1), {}});
    }
    for (auto& f : out) {
      for (auto& run : ReadRuns(db, f.event_id)) {
        if (run.rule_id == rule_id) f.runs.push_back(std::move(run));
      }
    }
    return out;
  });
}

void PruneActionRuns(Store& s, int64_t before_ms) {
  s.Run([&](Db& db) {
    db.Run(
        "DELETE FROM action_runs WHERE at_ms < ? AND NOT EXISTS (SELECT 1 FROM events e WHERE e.id = "
        "action_runs.event_id)",
        before_ms);
  });
}

std::vector<StoredRule> Rules(Store& s) {
  return ListRows<StoredRule>(
      s, ScanRule, "SELECT id, definition, last_fired_ms, created_ms, created_by FROM rules ORDER BY created_ms, id");
}

StoredRule GetRule(Store& s, std::string_view id) {
  return OneRow<StoredRule>(s, ScanRule,
                            "SELECT id, definition, last_fired_ms, created_ms, created_by FROM rules WHERE id = ?", id);
}

int64_t CountRules(Store& s) {
  return s.Run([](Db& db) { return db.QueryInt("SELECT count(*) FROM rules").value_or(0); });
}

namespace {

void UpsertRule(Db& db, const StoredRule& r) {
  db.Run(
      "INSERT INTO rules (id, definition, last_fired_ms, created_ms, created_by) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET definition = excluded.definition",
      r.id, base::AsBytes(r.definition), r.last_fired_ms, r.created_ms, OptText{r.created_by});
}

}  // namespace

void PutRule(Store& s, const StoredRule& r) {
  s.Run([&](Db& db) { UpsertRule(db, r); });
}

bool AddRule(Store& s, const StoredRule& r, int64_t max_rules) {
  return s.Tx([&](Db& db) {
    if (db.QueryInt("SELECT count(*) FROM rules").value_or(0) >= max_rules) return false;
    UpsertRule(db, r);
    return true;
  });
}

void DeleteRule(Store& s, std::string_view id) {
  s.Run([&](Db& db) {
    if (db.Run("DELETE FROM rules WHERE id = ?", id) == 0) throw Error(kErrNotFound);
  });
}

void SetRuleFired(Store& s, std::string_view id, int64_t at_ms) {
  s.Run([&](Db& db) { db.Run("UPDATE rules SET last_fired_ms = ? WHERE id = ?", at_ms, id); });
}

}  // namespace tavrel::store
