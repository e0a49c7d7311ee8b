// Notification tables: devices with a notify key and their badge counts,
// camera mutes, the record of every push with its deliveries, and which
// rules name which locks.
//
// Keys arrive sealed; the store keeps them as opaque text. See store.h for
// threading and errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

inline constexpr int64_t kMaxUnseen = 99999;

struct NotifyDevice {
  std::string device_id = {};
  bool owner = false;  // the owner's device rather than a viewer's
  std::string account_id = {};
  std::string sealed_key = {};
  std::string kid = {};
  int64_t unseen = 0;  // read only: pushes since the app was last seen
  int64_t seen_ms = 0;
  int64_t created_ms = 0;
};

struct Mute {
  std::string account_id = {};  // empty: the owner
  std::string did = {};
  int64_t until_ms = 0;
};

struct StoredNotification {
  std::string incident_id = {};  // empty: no incident
  std::string event_id = {};
  std::string did = {};
  std::string collapse_id = {};
  int64_t severity = 0;
  std::string loc_key = {};
  std::string title_loc_key = {};
  std::string kind = {};  // push, digest; empty means push
  bool ok = false;        // handed to the cloud
  int64_t sent_ms = 0;
  std::vector<std::string> device_ids = {};
};

struct PushCounts {
  int64_t pushes = 0;
  int64_t digests = 0;
};

// Inserts with unseen 0; an existing device keeps its unseen and seen_ms
// and takes everything else.
void PutNotifyDevice(Store& s, const NotifyDevice& d);
NotifyDevice GetNotifyDevice(Store& s, std::string_view device_id);  // kErrNotFound
// Ordered by created_ms, then device_id.
std::vector<NotifyDevice> NotifyDevices(Store& s);
int64_t CountNotifyDevices(Store& s);
void DeleteNotifyDevice(Store& s, std::string_view device_id);  // kErrNotFound
// Counts one more unseen push on each device (at most kMaxUnseen); unknown
// ids are passed over. One transaction: all are counted or none.
void AddUnseen(Store& s, const std::vector<std::string>& device_ids);
// Zeroes the count; seen_ms never moves back. kErrNotFound.
void SetSeen(Store& s, std::string_view device_id, int64_t at_ms);
// until_ms 0 removes the mute.
void SetMute(Store& s, std::string_view account_id, std::string_view did, int64_t until_ms);
// Deletes the mutes ended at or before now_ms, then lists the rest by end.
std::vector<Mute> Mutes(Store& s, int64_t now_ms);

// Stores the push and one "sent" delivery per device in one transaction;
// returns its row id. An incident id that names no incident is stored as
// none; the older pushes of a named incident are marked superseded by it.
int64_t AddNotification(Store& s, const StoredNotification& n);
// The camera's successful pushes and digests sent at or after since_ms.
PushCounts CameraPushes(Store& s, std::string_view did, int64_t since_ms);
// Deletes pushes of no incident sent before before_ms; returns how many.
int64_t PruneNotifications(Store& s, int64_t before_ms);
// Replaces the rule's locks with the live ones of lock_ids, in one
// transaction; unknown or deleted locks and an unknown rule are passed over.
void SetRuleLocks(Store& s, std::string_view rule_id, const std::vector<std::string>& lock_ids);

}  // namespace tavrel::store
