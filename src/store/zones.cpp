#include "store/zones.h"

#include <algorithm>

#include "store/bound_rows.h"
#include "store/rows.h"

namespace tavrel::store {
namespace {

constexpr std::string_view kZoneSelect = "SELECT id, definition, runtime, created_ms FROM restricted_zones ";

StoredZone ScanZone(const Stmt& q) { return {q.Text(0), q.Text(1), q.Text(2), q.Int(3)}; }

// The zone member of data, NULL when data is not JSON (rows moved over
// from older versions were never checked).
constexpr std::string_view kDataZone = "CASE WHEN json_valid(data) THEN json_extract(data, '$.zone_id') END";

const std::string& IncidentSelect() {
  static const std::string sql = "SELECT id, COALESCE(zone_id, " + std::string(kDataZone) +
                                 ", ''), kind, state, opened_ms, closed_ms, data FROM incidents ";
  return sql;
}

StoredIncident ScanIncident(const Stmt& q) {
  return {q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Int(4), q.Int(5), q.Text(6)};
}

}  // namespace

std::vector<StoredZone> Zones(Store& s) {
  static const std::string sql = std::string(kZoneSelect) + "ORDER BY created_ms, id";
  return ListRows<StoredZone>(s, ScanZone, sql);
}

StoredZone GetZone(Store& s, std::string_view id) {
  static const std::string sql = std::string(kZoneSelect) + "WHERE id = ?";
  return OneRow<StoredZone>(s, ScanZone, sql, id);
}

int64_t CountZones(Store& s) {
  return s.Run([](Db& db) { return db.QueryInt("SELECT count(*) FROM restricted_zones").value_or(0); });
}

void PutZone(Store& s, const StoredZone& z) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO restricted_zones (id, definition, runtime, created_ms) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET definition = excluded.definition",
        z.id, z.definition, z.runtime.empty() ? std::string_view("{}") : std::string_view(z.runtime), z.created_ms);
  });
}

bool AddZoneCapped(Store& s, const StoredZone& z, int64_t max_zones) {
  return s.Tx([&](Db& db) {
    // Two creates racing for the last place must not both fit.
    if (db.QueryInt("SELECT count(*) FROM restricted_zones").value_or(0) >= max_zones) return false;
    db.Run("INSERT INTO restricted_zones (id, definition, runtime, created_ms) VALUES (?, ?, ?, ?)", z.id,
           z.definition, z.runtime.empty() ? std::string_view("{}") : std::string_view(z.runtime), z.created_ms);
    return true;
  });
}

void SetZoneRuntime(Store& s, std::string_view id, std::string_view runtime) {
  s.Run([&](Db& db) {
    if (db.Run("UPDATE restricted_zones SET runtime = ? WHERE id = ?", runtime, id) == 0) throw Error(kErrNotFound);
  });
}

void DeleteZone(Store& s, std::string_view id) {
  s.Run([&](Db& db) { db.Run("DELETE FROM restricted_zones WHERE id = ?", id); });
}

void PutIncident(Store& s, const StoredIncident& i) {
  s.Run([&](Db& db) {
    int64_t changed = db.Run(
        "INSERT INTO incidents (id, subject_kind, zone_id, did, kind, state, opened_ms, closed_ms, data) "
        "VALUES (?1, 'zone', (SELECT id FROM restricted_zones WHERE id = ?2), "
        "COALESCE(json_extract(?7, '$.cameras[0]'), ''), ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO UPDATE SET "
        "state = excluded.state, closed_ms = excluded.closed_ms, data = excluded.data "
        "WHERE incidents.subject_kind = 'zone'",
        i.id, i.zone_id, i.kind, i.state, i.start_ms, i.end_ms, i.data);
    if (changed == 0) throw Error("store: incident " + i.id + " is not a zone incident");
  });
}

StoredIncident GetIncident(Store& s, std::string_view id) {
  static const std::string sql = IncidentSelect() + "WHERE id = ? AND subject_kind = 'zone'";
  return OneRow<StoredIncident>(s, ScanIncident, sql, id);
}

std::vector<StoredIncident> Incidents(Store& s, const IncidentFilter& f) {
  Where w;
  // Without a state filter the index on (opened_ms, id) serves both the
  // range and the order; the one on the subject kind would sort every zone
  // incident for each page.
  w.Add(f.states.empty() && !f.not_ended_only ? "+subject_kind = 'zone'" : "subject_kind = 'zone'");
  // The cursor narrows the range too, so a deep page starts at its place in
  // the index instead of filtering every newer row.
  int64_t from_ms = f.from_ms, to_ms = f.to_ms;
  if (!f.cursor_id.empty()) {
    if (f.oldest_first) {
      from_ms = std::max(from_ms, f.cursor_ms);
    } else {
      to_ms = std::min(to_ms, f.cursor_ms);
    }
  }
  w.Add("opened_ms BETWEEN ? AND ?", from_ms, to_ms);
  if (!f.zone_id.empty()) {
    w.Add("(zone_id = ? OR (zone_id IS NULL AND " + std::string(kDataZone) + " = ?))", f.zone_id, f.zone_id);
  }
  if (!f.kind.empty()) w.Add("kind = ?", f.kind);
  if (f.not_ended_only) w.Add("state <> 'ended'");
  if (!f.states.empty()) w.AddIn("state", f.states);
  if (!f.cursor_id.empty()) {
    w.Add(f.oldest_first ? "(opened_ms > ? OR (opened_ms = ? AND id > ?))"
                         : "(opened_ms < ? OR (opened_ms = ? AND id < ?))",
          f.cursor_ms, f.cursor_ms, f.cursor_id);
  }
  std::string sql = IncidentSelect() + w.Sql() +
                    (f.oldest_first ? " ORDER BY opened_ms, id" : " ORDER BY opened_ms DESC, id DESC") + " LIMIT ?";
  w.values.emplace_back(LimitOrAll(f.limit));
  return ListBoundRows<StoredIncident>(s, ScanIncident, sql, w.values);
}

int64_t PruneIncidents(Store& s, int64_t before_ms) {
  return s.Run([&](Db& db) {
    return db.Run("DELETE FROM incidents WHERE subject_kind = 'zone' AND state = 'ended' AND closed_ms < ?", before_ms);
  });
}

}  // namespace tavrel::store
