#include "store/locks.h"

#include "store/rows.h"

namespace tavrel::store {
namespace {

const std::string& LockSelect() {
  static const std::string sql =
      "SELECT id, did, definition, armed, state, state_since, created_ms FROM locks WHERE deleted_ms IS NULL";
  return sql;
}

StoredLock ScanLock(const Stmt& q) {
  return {q.Text(0), q.Text(1), q.Text(2), q.Bool(3), q.Text(4), q.Int(5), q.Int(6)};
}

const std::string& IncidentSelect() {
  static const std::string sql =
      "SELECT id, COALESCE(lock_id, ''), did, kind, severity, state, opened_ms, closed_ms, close_reason, "
      "COALESCE(acked_by, ''), acked_ms, COALESCE(verdict, ''), event_id FROM incidents WHERE subject_kind = 'lock'";
  return sql;
}

LockIncident ScanIncident(const Stmt& q) {
  return {q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Int(4),   q.Text(5), q.Int(6),
          q.Int(7),  q.Text(8), q.Text(9), q.Int(10), q.Text(11), q.Text(12)};
}

}  // namespace

std::vector<std::string> CloseOpenLockIncidents(Db& db, std::string_view locks, std::string_view value,
                                                std::string_view reason, int64_t at_ms) {
  // Both statements run in the caller's transaction, so the ids read are
  // exactly those the update closes.
  const std::string open =
      "subject_kind = 'lock' AND state = 'open' AND lock_id IN (SELECT id FROM locks WHERE " + std::string(locks) + ")";
  std::vector<std::string> ids;
  {
    Stmt q = db.Query("SELECT id FROM incidents WHERE " + open + " ORDER BY opened_ms, id", value);
    while (q.Step()) ids.push_back(q.Text(0));
  }
  db.Run("UPDATE incidents SET state = 'closed', close_reason = ?, closed_ms = ? WHERE " + open, reason, at_ms, value);
  return ids;
}

std::vector<StoredLock> Locks(Store& s, std::string_view did) {
  static const std::string sql = LockSelect() + " AND did = ? ORDER BY created_ms, id";
  return ListRows<StoredLock>(s, ScanLock, sql, did);
}

std::vector<StoredLock> AllLocks(Store& s) {
  static const std::string sql = LockSelect() + " ORDER BY did, created_ms, id";
  return ListRows<StoredLock>(s, ScanLock, sql);
}

std::map<std::string, int64_t, std::less<>> ArmedLocks(Store& s) {
  std::map<std::string, int64_t, std::less<>> out;
  for (const StoredLock& l : AllLocks(s)) {
    if (l.armed) ++out[l.did];
  }
  return out;
}

StoredLock GetLock(Store& s, std::string_view id) {
  static const std::string sql = LockSelect() + " AND id = ?";
  return OneRow<StoredLock>(s, ScanLock, sql, id);
}

LockName GetLockName(Store& s, std::string_view id) {
  return OneRow<LockName>(
      s,
      [](const Stmt& q) {
        return LockName{q.Text(0), !q.IsNull(1)};
      },
      "SELECT name, deleted_ms FROM locks WHERE id = ?", id);
}

namespace {

void UpsertLocks(Db& db, const std::vector<StoredLock>& locks) {
  for (const StoredLock& l : locks) {
    // The name for history comes from the definition as stored, by the
    // database's own JSON reading: empty when it is not JSON or unnamed.
    db.Run(
        "INSERT INTO locks (id, did, definition, armed, state, state_since, created_ms, name) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "COALESCE(CASE WHEN json_valid(?3) THEN json_extract(?3, '$.name') END, '')) "
        "ON CONFLICT (id) DO UPDATE SET definition = excluded.definition, armed = excluded.armed, "
        "state = excluded.state, state_since = excluded.state_since, name = excluded.name",
        l.id, l.did, l.definition, l.armed, l.state, l.state_since, l.created_ms);
  }
}

int64_t CountLiveLocks(Db& db, std::string_view did) {
  return db.QueryInt("SELECT count(*) FROM locks WHERE did = ? AND deleted_ms IS NULL", did).value_or(0);
}

}  // namespace

void PutLocks(Store& s, const std::vector<StoredLock>& locks) {
  s.Tx([&](Db& db) { UpsertLocks(db, locks); });
}

int64_t CountLocks(Store& s, std::string_view did) {
  return s.Run([&](Db& db) { return CountLiveLocks(db, did); });
}

bool AddLocks(Store& s, std::string_view did, const std::vector<StoredLock>& locks, int64_t max_locks) {
  return s.Tx([&](Db& db) {
    // Counted inside the write transaction, so racing creates cannot both
    // pass the limit.
    if (CountLiveLocks(db, did) + static_cast<int64_t>(locks.size()) > max_locks) return false;
    UpsertLocks(db, locks);
    return true;
  });
}

void SetLockState(Store& s, std::string_view id, std::string_view state, int64_t since_ms) {
  s.Run([&](Db& db) { db.Run("UPDATE locks SET state = ?, state_since = ? WHERE id = ?", state, since_ms, id); });
}

LockDeletion DeleteLock(Store& s, std::string_view id, int64_t at_ms) {
  return s.Tx([&](Db& db) {
    LockDeletion out;
    db.Run("UPDATE locks SET deleted_ms = ?, armed = 0 WHERE id = ? AND deleted_ms IS NULL", at_ms, id);
    out.closed_incidents = CloseOpenLockIncidents(db, "id = ?", id, "lock_deleted", at_ms);
    std::vector<std::string> rules;
    {
      Stmt q = db.Query("SELECT rule_id FROM rule_locks WHERE lock_id = ? ORDER BY rule_id", id);
      while (q.Step()) rules.push_back(q.Text(0));
    }
    db.Run("DELETE FROM rule_locks WHERE lock_id = ?", id);
    for (auto& rule : rules) {
      if (db.QueryInt("SELECT count(*) FROM rule_locks WHERE rule_id = ?", rule).value_or(0) == 0) {
        out.rules_without_locks.push_back(std::move(rule));
      }
    }
    return out;
  });
}

int64_t PurgeDeletedLocks(Store& s) {
  return s.Run([](Db& db) {
    return db.Run(
        "DELETE FROM locks WHERE deleted_ms IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM events e WHERE e.lock_id = locks.id) "
        "AND NOT EXISTS (SELECT 1 FROM incidents i WHERE i.lock_id = locks.id)");
  });
}

std::string GetTracking(Store& s, std::string_view did) {
  return OneRow<std::string>(
      s, [](const Stmt& q) { return q.Text(0); }, "SELECT tracking FROM cameras WHERE did = ?", did);
}

void SetTracking(Store& s, std::string_view did, std::string_view tracking) {
  s.Run([&](Db& db) { db.Run("UPDATE cameras SET tracking = ? WHERE did = ?", tracking, did); });
}

void PutLockIncident(Store& s, const LockIncident& i) {
  s.Run([&](Db& db) {
    // The update is limited to lock incidents: an id that a zone incident
    // holds is left as it is, and the caller learns that nothing was written.
    int64_t changed = db.Run(
        "INSERT INTO incidents (id, subject_kind, lock_id, did, kind, severity, state, opened_ms, closed_ms, "
        "close_reason, acked_by, acked_ms, verdict, event_id) VALUES (?, 'lock', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET kind = excluded.kind, severity = excluded.severity, state = excluded.state, "
        "closed_ms = excluded.closed_ms, close_reason = excluded.close_reason, acked_by = excluded.acked_by, "
        "acked_ms = excluded.acked_ms, verdict = excluded.verdict, event_id = excluded.event_id "
        "WHERE incidents.subject_kind = 'lock'",
        i.id, i.lock_id, i.did, i.kind, i.severity, i.state, i.opened_ms, i.closed_ms, i.close_reason,
        OptText{i.acked_by}, i.acked_ms, OptText{i.verdict}, i.event_id);
    if (changed == 0) throw Error("store: incident " + i.id + " is not a lock incident");
  });
}

LockIncident GetLockIncident(Store& s, std::string_view id) {
  static const std::string sql = IncidentSelect() + " AND id = ?";
  return OneRow<LockIncident>(s, ScanIncident, sql, id);
}

LockIncident OpenLockIncident(Store& s, std::string_view lock_id) {
  static const std::string sql =
      IncidentSelect() + " AND lock_id = ? AND state = 'open' ORDER BY opened_ms DESC, id DESC LIMIT 1";
  return OneRow<LockIncident>(s, ScanIncident, sql, lock_id);
}

std::vector<LockIncident> OpenLockIncidents(Store& s) {
  static const std::string sql = IncidentSelect() + " AND state = 'open' ORDER BY opened_ms, id";
  return ListRows<LockIncident>(s, ScanIncident, sql);
}

std::vector<std::string> CloseLockIncidents(Store& s, std::string_view lock_id, std::string_view reason,
                                            int64_t at_ms) {
  return s.Tx([&](Db& db) { return CloseOpenLockIncidents(db, "id = ?", lock_id, reason, at_ms); });
}

void SetEventIncident(Store& s, std::string_view event_id, std::string_view incident_id) {
  s.Run([&](Db& db) {
    db.Run("UPDATE events SET incident_id = ? WHERE id = ?", OptText{incident_id}, event_id);
    db.Run("UPDATE action_runs SET incident_id = ? WHERE event_id = ?", OptText{incident_id}, event_id);
  });
}

std::string EventIncident(Store& s, std::string_view event_id) {
  return OneRow<std::string>(
      s, [](const Stmt& q) { return q.Text(0); }, "SELECT COALESCE(incident_id, '') FROM events WHERE id = ?",
      event_id);
}

int64_t PruneLockIncidents(Store& s, int64_t before_ms) {
  return s.Run([&](Db& db) {
    return db.Run(
        "DELETE FROM incidents WHERE subject_kind = 'lock' AND state <> 'open' AND closed_ms < ? "
        "AND NOT EXISTS (SELECT 1 FROM events e WHERE e.incident_id = incidents.id)",
        before_ms);
  });
}

}  // namespace tavrel::store
