#include "store/cameras.h"

#include "store/locks.h"
#include "store/rows.h"

namespace tavrel::store {
namespace {

constexpr std::string_view kCameraColumns =
    "did, name, model, COALESCE(mac, ''), COALESCE(ip, ''), region, enabled, COALESCE(location, ''), quality, "
    "COALESCE(custom_name, ''), updated_at, enabled_at, provider, notify";

Camera ScanCamera(const Stmt& q) {
  Camera c;
  c.did = q.Text(0);
  c.name = q.Text(1);
  c.model = q.Text(2);
  c.mac = q.Text(3);
  c.ip = q.Text(4);
  c.region = q.Text(5);
  c.enabled = q.Bool(6);
  c.location = q.Text(7);
  c.quality = q.Text(8);
  c.custom_name = q.Text(9);
  c.updated_at = q.Int(10);
  c.enabled_at = q.Int(11);
  c.provider = q.Text(12);
  c.notify = q.Bool(13);
  return c;
}

std::string CameraSelect(std::string_view rest) {
  return "SELECT " + std::string(kCameraColumns) + " FROM cameras " + std::string(rest);
}

Camera ReadCamera(Db& db, std::string_view did) {
  static const std::string sql = CameraSelect("WHERE did = ?");
  Stmt q = db.Query(sql, did);
  if (!q.Step()) throw Error(kErrNotFound);
  return ScanCamera(q);
}

constexpr std::string_view kManualColumns = "did, provider, name, model, connection, created_ms, brand";

ManualCamera ScanManual(const Stmt& q) {
  return {q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Int(5), q.Text(6)};
}

// Removes the locks of the cameras that `which` selects (a condition on
// did with one bound value). A lock that events or incidents still name
// cannot be deleted outright, so it is deleted softly and loses only its
// rule links; every other lock goes. Their open incidents are closed as
// DeleteLock closes them (nothing would close them later); returns those.
std::vector<std::string> RemoveLocks(Db& db, std::string_view which, std::string_view value, int64_t now_ms) {
  std::vector<std::string> closed = CloseOpenLockIncidents(db, which, value, "lock_deleted", now_ms);
  const std::string named =
      "(EXISTS (SELECT 1 FROM events e WHERE e.lock_id = locks.id) OR "
      "EXISTS (SELECT 1 FROM incidents i WHERE i.lock_id = locks.id))";
  db.Run("DELETE FROM rule_locks WHERE lock_id IN (SELECT id FROM locks WHERE " + std::string(which) + ")", value);
  db.Run("UPDATE locks SET deleted_ms = ?, armed = 0 WHERE deleted_ms IS NULL AND " + std::string(which) + " AND " +
             named,
         now_ms, value);
  db.Run("DELETE FROM locks WHERE " + std::string(which) + " AND NOT " + named, value);
  return closed;
}

}  // namespace

std::vector<Camera> Cameras(Store& s) {
  static const std::string sql = CameraSelect("ORDER BY name, did");
  return ListRows<Camera>(s, ScanCamera, sql);
}

Camera GetCamera(Store& s, std::string_view did) {
  return s.Run([&](Db& db) { return ReadCamera(db, did); });
}

void SyncProviderCameras(Store& s, std::string_view provider, const std::vector<Camera>& cameras, bool partial,
                         int64_t now_s) {
  s.Tx([&](Db& db) {
    if (!partial) {
      db.Exec("CREATE TEMP TABLE IF NOT EXISTS seen (did TEXT PRIMARY KEY)");
      db.Run("DELETE FROM temp.seen");
    }
    for (const Camera& c : cameras) {
      db.Run(
          "INSERT INTO cameras (did, name, model, mac, ip, region, updated_at, provider) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (did) DO UPDATE SET name = excluded.name, "
          "model = excluded.model, mac = excluded.mac, ip = excluded.ip, region = excluded.region, "
          "updated_at = excluded.updated_at, provider = excluded.provider",
          c.did, c.name, c.model, c.mac, c.ip, c.region, now_s, provider);
      if (!partial) db.Run("INSERT OR IGNORE INTO temp.seen (did) VALUES (?)", c.did);
    }
    if (!partial) {
      db.Run("DELETE FROM cameras WHERE provider = ? AND did NOT IN (SELECT did FROM temp.seen)", provider);
    }
  });
}

Camera UpdateCamera(Store& s, std::string_view did, const CameraUpdate& u, int64_t now_s) {
  return s.Tx([&](Db& db) {
    Camera c = ReadCamera(db, did);
    if (u.enabled) {
      if (*u.enabled && !c.enabled) c.enabled_at = now_s;
      c.enabled = *u.enabled;
    }
    if (u.custom_name) c.custom_name = *u.custom_name;
    if (u.location) c.location = *u.location;
    if (u.quality) c.quality = *u.quality;
    if (u.notify) c.notify = *u.notify;
    c.updated_at = now_s;
    db.Run(
        "UPDATE cameras SET enabled = ?, custom_name = ?, location = ?, quality = ?, updated_at = ?, "
        "enabled_at = ?, notify = ? WHERE did = ?",
        c.enabled, OptText{c.custom_name}, OptText{c.location}, c.quality, c.updated_at, c.enabled_at, c.notify,
        did);
    return c;
  });
}

std::vector<std::string> ClearProviderCameras(Store& s, std::string_view provider, int64_t now_ms) {
  return s.Tx([&](Db& db) {
    auto closed = RemoveLocks(db, "did IN (SELECT did FROM cameras WHERE provider = ?)", provider, now_ms);
    db.Run("DELETE FROM manual_cameras WHERE provider = ?", provider);
    db.Run("DELETE FROM cameras WHERE provider = ?", provider);
    return closed;
  });
}

std::vector<ManualCamera> ManualCameras(Store& s, std::string_view provider) {
  static const std::string sql =
      "SELECT " + std::string(kManualColumns) + " FROM manual_cameras WHERE provider = ? ORDER BY created_ms, did";
  return ListRows<ManualCamera>(s, ScanManual, sql, provider);
}

ManualCamera GetManualCamera(Store& s, std::string_view did) {
  static const std::string sql = "SELECT " + std::string(kManualColumns) + " FROM manual_cameras WHERE did = ?";
  return OneRow<ManualCamera>(s, ScanManual, sql, did);
}

void PutManualCamera(Store& s, const ManualCamera& m) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO manual_cameras (did, provider, name, model, connection, created_ms, brand) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (did) DO UPDATE SET name = excluded.name, "
        "model = excluded.model, connection = excluded.connection, brand = excluded.brand",
        m.did, m.provider, m.name, m.model, m.connection, m.created_ms, m.brand);
  });
}

std::vector<std::string> DeleteManualCamera(Store& s, std::string_view did, int64_t now_ms) {
  return s.Tx([&](Db& db) {
    if (db.Run("DELETE FROM manual_cameras WHERE did = ?", did) == 0) throw Error(kErrNotFound);
    auto closed = RemoveLocks(db, "did = ?", did, now_ms);
    db.Run("DELETE FROM cameras WHERE did = ?", did);
    return closed;
  });
}

Pairing ReadPairing(Db& db) {
  Stmt q = db.Query(
      "SELECT state, salt, verifier, failed_total, failed_streak, locked_until, last_attempt, owner_public_key, "
      "owner_cert, COALESCE(owner_name, ''), COALESCE(paired_at, 0) FROM pairing WHERE id = 1");
  if (!q.Step()) throw Error(kErrNotFound);
  Pairing p;
  p.paired = q.Text(0) == "paired";
  p.salt = q.Blob(1);
  p.verifier = q.Blob(2);
  p.failed_total = q.Int(3);
  p.failed_streak = q.Int(4);
  p.locked_until = q.Int(5);
  p.last_attempt = q.Int(6);
  p.owner_public_key = q.Blob(7);
  p.owner_cert = q.Blob(8);
  p.owner_name = q.Text(9);
  p.paired_at = q.Int(10);
  return p;
}

Pairing GetPairing(Store& s) {
  return s.Run([](Db& db) { return ReadPairing(db); });
}

void UpdatePairing(Store& s, const std::function<void(Pairing&)>& update) { UpdatePairing(s, update, {}); }

void UpdatePairing(Store& s, const std::function<void(Pairing&)>& update,
                   const std::vector<std::pair<std::string, std::string>>& meta) {
  s.Tx([&](Db& db) {
    Pairing p = ReadPairing(db);
    update(p);
    if (p.paired) {
      p.salt.clear();
      p.verifier.clear();
    }
    // Empty byte fields are stored as NULL, as the row had them before.
    auto blob = [](const base::Bytes& b) { return b.empty() ? std::nullopt : std::optional<base::Bytes>(b); };
    db.Run(
        "UPDATE pairing SET state = ?, salt = ?, verifier = ?, failed_total = ?, failed_streak = ?, "
        "locked_until = ?, last_attempt = ?, owner_public_key = ?, owner_cert = ?, owner_name = ?, paired_at = ? "
        "WHERE id = 1",
        p.paired ? "paired" : "unpaired", blob(p.salt), blob(p.verifier), p.failed_total, p.failed_streak,
        p.locked_until, p.last_attempt, blob(p.owner_public_key), blob(p.owner_cert), OptText{p.owner_name},
        OptInt{p.paired_at});
    for (const auto& [key, value] : meta) SetMetaIn(db, key, value);
  });
}

}  // namespace tavrel::store
