#include "store/sharing.h"

#include "store/bound_rows.h"
#include "store/rows.h"

namespace tavrel::store {
namespace {

constexpr int64_t kDevicesPerGrant = 10;

std::vector<std::string> GroupMembers(Db& db, std::string_view group_id) {
  std::vector<std::string> out;
  Stmt q = db.Query("SELECT did FROM camera_group_members WHERE group_id = ? ORDER BY did", group_id);
  while (q.Step()) out.push_back(q.Text(0));
  return out;
}

// Reads the groups first and only then their members: one result set is
// open at a time.
template <class... A>
std::vector<CameraGroup> ReadGroups(Db& db, std::string_view sql, const A&... args) {
  std::vector<CameraGroup> out;
  {
    Stmt q = db.Query(sql, args...);
    while (q.Step()) out.push_back({q.Text(0), q.Text(1), {}, q.Int(2)});
  }
  for (auto& g : out) g.cameras = GroupMembers(db, g.id);
  return out;
}

constexpr std::string_view kGrantColumns =
    "grant_id, version, account_id, account_key, share_id, blob, not_after, state, issued_ms, received_ms";

StoredGrant ScanGrant(const Stmt& q) {
  StoredGrant g;
  g.id = q.Text(0);
  g.version = static_cast<uint32_t>(q.Int(1));
  g.account_id = q.Text(2);
  g.account_key = q.Blob(3);
  g.share_id = q.Text(4);
  g.blob = q.Text(5);
  g.not_after = q.Int(6);
  g.state = q.Text(7);
  g.issued_ms = q.Int(8);
  g.received_ms = q.Int(9);
  return g;
}

std::string GrantSelect(std::string_view rest) {
  return "SELECT " + std::string(kGrantColumns) + " FROM grants " + std::string(rest);
}

ViewEntry ScanView(const Stmt& q) { return {q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Int(5), q.Int(6)}; }

}  // namespace

std::vector<CameraGroup> CameraGroups(Store& s) {
  return s.Run([](Db& db) {
    return ReadGroups(db, "SELECT id, name, created_ms FROM camera_groups ORDER BY name COLLATE NOCASE, id");
  });
}

CameraGroup GetCameraGroup(Store& s, std::string_view id) {
  return s.Run([&](Db& db) {
    auto groups = ReadGroups(db, "SELECT id, name, created_ms FROM camera_groups WHERE id = ?", id);
    if (groups.empty()) throw Error(kErrNotFound);
    return std::move(groups.front());
  });
}

namespace {

void WriteCameraGroup(Db& db, const CameraGroup& g) {
  if (db.QueryInt("SELECT 1 FROM camera_groups WHERE name = ? COLLATE NOCASE AND id <> ?", g.name, g.id)) {
    throw Error(kErrNameTaken);
  }
  db.Run(
      "INSERT INTO camera_groups (id, name, created_ms) VALUES (?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET name = excluded.name",
      g.id, g.name, g.created_ms);
  db.Run("DELETE FROM camera_group_members WHERE group_id = ?", g.id);
  for (const auto& did : g.cameras) {
    db.Run("INSERT OR IGNORE INTO camera_group_members (group_id, did) VALUES (?, ?)", g.id, did);
  }
}

}  // namespace

void PutCameraGroup(Store& s, const CameraGroup& g) {
  s.Tx([&](Db& db) { WriteCameraGroup(db, g); });
}

void AddCameraGroup(Store& s, const CameraGroup& g, int64_t max_groups) {
  s.Tx([&](Db& db) {
    if (db.QueryInt("SELECT count(*) FROM camera_groups").value_or(0) >= max_groups) throw Error(kErrTooManyGroups);
    WriteCameraGroup(db, g);
  });
}

void DeleteCameraGroup(Store& s, std::string_view id) {
  s.Run([&](Db& db) {
    if (db.Run("DELETE FROM camera_groups WHERE id = ?", id) == 0) throw Error(kErrNotFound);
  });
}

int64_t CountCameraGroups(Store& s) {
  return s.Run([](Db& db) { return db.QueryInt("SELECT count(*) FROM camera_groups").value_or(0); });
}

std::vector<std::string> GroupCameras(Store& s, const std::vector<std::string>& group_ids) {
  if (group_ids.empty()) return {};
  Where w;
  w.AddIn("group_id", group_ids);
  return ListBoundRows<std::string>(
      s, [](const Stmt& q) { return q.Text(0); },
      "SELECT DISTINCT did FROM camera_group_members" + w.Sql() + " ORDER BY did", w.values);
}

StoredGrant GetGrant(Store& s, std::string_view id) {
  static const std::string sql = GrantSelect("WHERE grant_id = ?");
  return OneRow<StoredGrant>(s, ScanGrant, sql, id);
}

std::vector<StoredGrant> Grants(Store& s, std::string_view account_id) {
  static const std::string all = GrantSelect("WHERE state = 'active' ORDER BY received_ms, grant_id");
  static const std::string one =
      GrantSelect("WHERE state = 'active' AND account_id = ? ORDER BY received_ms, grant_id");
  if (account_id.empty()) return ListRows<StoredGrant>(s, ScanGrant, all);
  return ListRows<StoredGrant>(s, ScanGrant, one, account_id);
}

void PutGrant(Store& s, const StoredGrant& g) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO grants (grant_id, version, account_id, account_key, share_id, blob, not_after, state, "
        "issued_ms, received_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (grant_id) DO UPDATE SET "
        "version = excluded.version, account_id = excluded.account_id, account_key = excluded.account_key, "
        "share_id = excluded.share_id, blob = excluded.blob, not_after = excluded.not_after, "
        "state = excluded.state, issued_ms = excluded.issued_ms, received_ms = excluded.received_ms",
        g.id, static_cast<int64_t>(g.version), g.account_id, g.account_key, g.share_id, g.blob, g.not_after, g.state,
        g.issued_ms, g.received_ms);
  });
}

RevokedShare RevokeShare(Store& s, std::string_view share_id, int64_t now_ms) {
  return s.Run([&](Db& db) {
    RevokedShare out;
    {
      Stmt q =
          db.Query("SELECT grant_id FROM grants WHERE share_id = ? AND state = 'active' ORDER BY grant_id", share_id);
      while (q.Step()) out.ids.push_back(q.Text(0));
    }
    try {
      db.Run("UPDATE grants SET state = 'revoked', received_ms = ? WHERE share_id = ? AND state = 'active'", now_ms,
             share_id);
    } catch (const std::exception&) {
      out.update_error = std::current_exception();
    }
    return out;
  });
}

void ClearGrants(Store& s) {
  s.Run([](Db& db) {
    db.Run("DELETE FROM grants");
    db.Run("DELETE FROM grant_blocks");
    db.Run("DELETE FROM grant_devices");
  });
}

int64_t StartView(Store& s, std::string_view grant_id, std::string_view account_id, std::string_view did,
                  std::string_view session, int64_t start_ms) {
  return s.Run([&](Db& db) {
    return db
        .QueryInt(
            "INSERT INTO view_log (grant_id, account_id, did, session, start_ms) VALUES (?, ?, ?, ?, ?) "
            "RETURNING id",
            grant_id, account_id, did, session, start_ms)
        .value_or(0);
  });
}

void EndView(Store& s, int64_t id, int64_t end_ms) {
  s.Run([&](Db& db) { db.Run("UPDATE view_log SET end_ms = ? WHERE id = ? AND end_ms IS NULL", end_ms, id); });
}

void EndAllViews(Store& s, int64_t end_ms, int64_t cutoff_ms) {
  s.Run([&](Db& db) {
    db.Run("UPDATE view_log SET end_ms = ? WHERE end_ms IS NULL", end_ms);
    db.Run("DELETE FROM view_log WHERE start_ms < ?", cutoff_ms);
  });
}

std::vector<ViewEntry> ViewLog(Store& s, const ViewLogFilter& f) {
  Where w;
  if (!f.grant_id.empty()) w.Add("grant_id = ?", f.grant_id);
  if (!f.did.empty()) w.Add("did = ?", f.did);
  // A row value, so the (start_ms, id) index seeks to the cursor instead of
  // scanning every newer row.
  if (f.cursor_id > 0) w.Add("(start_ms, id) < (?, ?)", f.cursor_ms, f.cursor_id);
  w.values.emplace_back(AtMost(f.limit));
  return ListBoundRows<ViewEntry>(s, ScanView,
                                  "SELECT id, grant_id, account_id, did, session, start_ms, COALESCE(end_ms, 0) "
                                  "FROM view_log" +
                                      w.Sql() + " ORDER BY start_ms DESC, id DESC LIMIT ?",
                                  w.values);
}

bool GrantBlocked(Store& s, std::string_view grant_id) {
  return s.Run(
      [&](Db& db) { return db.QueryInt("SELECT 1 FROM grant_blocks WHERE grant_id = ?", grant_id).has_value(); });
}

void SetGrantBlocked(Store& s, std::string_view grant_id, bool blocked, int64_t now_ms) {
  s.Run([&](Db& db) {
    if (blocked) {
      db.Run("INSERT INTO grant_blocks (grant_id, blocked_ms) VALUES (?, ?) ON CONFLICT (grant_id) DO NOTHING",
             grant_id, now_ms);
    } else {
      db.Run("DELETE FROM grant_blocks WHERE grant_id = ?", grant_id);
    }
  });
}

void SeenDevice(Store& s, std::string_view grant_id, std::string_view name, int64_t now_ms) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO grant_devices (grant_id, name, last_seen_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (grant_id, name) DO UPDATE SET last_seen_ms = excluded.last_seen_ms",
        grant_id, name, now_ms);
    // Among names seen at the same moment, the one just seen stays.
    db.Run(
        "DELETE FROM grant_devices WHERE grant_id = ?1 AND name NOT IN (SELECT name FROM grant_devices "
        "WHERE grant_id = ?1 ORDER BY last_seen_ms DESC, name = ?2 DESC, name LIMIT ?3)",
        grant_id, name, kDevicesPerGrant);
  });
}

std::vector<GrantDevice> GrantDevices(Store& s, std::string_view grant_id) {
  return ListRows<GrantDevice>(
      s,
      [](const Stmt& q) {
        return GrantDevice{q.Text(0), q.Int(1)};
      },
      "SELECT name, last_seen_ms FROM grant_devices WHERE grant_id = ? ORDER BY last_seen_ms DESC, name", grant_id);
}

}  // namespace tavrel::store
