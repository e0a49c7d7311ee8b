#include "store/notifications.h"

#include "store/rows.h"

namespace tavrel::store {
namespace {

constexpr std::string_view kDeviceColumns =
    "device_id, owner, account_id, sealed_key, kid, unseen, seen_ms, created_ms";

NotifyDevice ScanDevice(const Stmt& q) {
  return {q.Text(0), q.Bool(1), q.Text(2), q.Text(3), q.Text(4), q.Int(5), q.Int(6), q.Int(7)};
}

std::string DeviceSelect(std::string_view rest) {
  return "SELECT " + std::string(kDeviceColumns) + " FROM notify_devices " + std::string(rest);
}

}  // namespace

void PutNotifyDevice(Store& s, const NotifyDevice& d) {
  s.Run([&](Db& db) {
    db.Run(
        "INSERT INTO notify_devices (device_id, owner, account_id, sealed_key, kid, unseen, seen_ms, created_ms) "
        "VALUES (?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT (device_id) DO UPDATE SET owner = excluded.owner, "
        "account_id = excluded.account_id, sealed_key = excluded.sealed_key, kid = excluded.kid, "
        "created_ms = excluded.created_ms",
        d.device_id, d.owner, d.account_id, d.sealed_key, d.kid, d.seen_ms, d.created_ms);
  });
}

NotifyDevice GetNotifyDevice(Store& s, std::string_view device_id) {
  static const std::string sql = DeviceSelect("WHERE device_id = ?");
  return OneRow<NotifyDevice>(s, ScanDevice, sql, device_id);
}

std::vector<NotifyDevice> NotifyDevices(Store& s) {
  static const std::string sql = DeviceSelect("ORDER BY created_ms, device_id");
  return ListRows<NotifyDevice>(s, ScanDevice, sql);
}

int64_t CountNotifyDevices(Store& s) {
  return s.Run([](Db& db) { return db.QueryInt("SELECT count(*) FROM notify_devices").value_or(0); });
}

void DeleteNotifyDevice(Store& s, std::string_view device_id) {
  s.Run([&](Db& db) {
    if (db.Run("DELETE FROM notify_devices WHERE device_id = ?", device_id) == 0) throw Error(kErrNotFound);
  });
}

void AddUnseen(Store& s, const std::vector<std::string>& device_ids) {
  s.Tx([&](Db& db) {
    for (const auto& id : device_ids) {
      db.Run("UPDATE notify_devices SET unseen = min(unseen + 1, ?) WHERE device_id = ?", kMaxUnseen, id);
    }
  });
}

void SetSeen(Store& s, std::string_view device_id, int64_t at_ms) {
  s.Run([&](Db& db) {
    if (db.Run("UPDATE notify_devices SET unseen = 0, seen_ms = max(seen_ms, ?) WHERE device_id = ?", at_ms,
               device_id) == 0) {
      throw Error(kErrNotFound);
    }
  });
}

void SetMute(Store& s, std::string_view account_id, std::string_view did, int64_t until_ms) {
  s.Run([&](Db& db) {
    if (until_ms == 0) {
      db.Run("DELETE FROM notify_mutes WHERE account_id = ? AND did = ?", account_id, did);
      return;
    }
    db.Run(
        "INSERT INTO notify_mutes (account_id, did, until_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (account_id, did) DO UPDATE SET until_ms = excluded.until_ms",
        account_id, did, until_ms);
  });
}

std::vector<Mute> Mutes(Store& s, int64_t now_ms) {
  s.Run([&](Db& db) { db.Run("DELETE FROM notify_mutes WHERE until_ms <= ?", now_ms); });
  return ListRows<Mute>(
      s,
      [](const Stmt& q) {
        return Mute{q.Text(0), q.Text(1), q.Int(2)};
      },
      "SELECT account_id, did, until_ms FROM notify_mutes ORDER BY until_ms, account_id, did");
}

int64_t AddNotification(Store& s, const StoredNotification& n) {
  return s.Tx([&](Db& db) {
    std::optional<int64_t> id = db.QueryInt(
        "INSERT INTO notifications (incident_id, event_id, did, collapse_id, severity, loc_key, title_loc_key, "
        "kind, ok, sent_ms) VALUES ((SELECT id FROM incidents WHERE id = ?), ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "RETURNING id",
        n.incident_id, n.event_id, n.did, n.collapse_id, n.severity, n.loc_key, n.title_loc_key,
        n.kind.empty() ? std::string_view("push") : std::string_view(n.kind), n.ok, n.sent_ms);
    if (!id) throw Error("store: add notification: no row id");
    if (!n.incident_id.empty()) {
      db.Run(
          "UPDATE notifications SET superseded_by = ?1 WHERE incident_id = ?2 AND id <> ?1 AND "
          "superseded_by IS NULL",
          *id, n.incident_id);
    }
    for (const auto& device : n.device_ids) {
      db.Run(
          "INSERT OR IGNORE INTO notification_deliveries (notification_id, device_id, status, ms) "
          "VALUES (?, ?, 'sent', ?)",
          *id, device, n.sent_ms);
    }
    return *id;
  });
}

PushCounts CameraPushes(Store& s, std::string_view did, int64_t since_ms) {
  return s.Run([&](Db& db) {
    Stmt q = db.Query(
        "SELECT COALESCE(sum(kind = 'push'), 0), COALESCE(sum(kind = 'digest'), 0) FROM notifications "
        "WHERE did = ? AND sent_ms >= ? AND ok = 1",
        did, since_ms);
    if (!q.Step()) return PushCounts{};
    return PushCounts{q.Int(0), q.Int(1)};
  });
}

int64_t PruneNotifications(Store& s, int64_t before_ms) {
  return s.Run(
      [&](Db& db) { return db.Run("DELETE FROM notifications WHERE incident_id IS NULL AND sent_ms < ?", before_ms); });
}

void SetRuleLocks(Store& s, std::string_view rule_id, const std::vector<std::string>& lock_ids) {
  s.Tx([&](Db& db) {
    db.Run("DELETE FROM rule_locks WHERE rule_id = ?", rule_id);
    for (const auto& lock_id : lock_ids) {
      db.Run(
          "INSERT OR IGNORE INTO rule_locks (rule_id, lock_id) SELECT ?1, id FROM locks "
          "WHERE id = ?2 AND deleted_ms IS NULL AND EXISTS (SELECT 1 FROM rules WHERE id = ?1)",
          rule_id, lock_id);
    }
  });
}

}  // namespace tavrel::store
