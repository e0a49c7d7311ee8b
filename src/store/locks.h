// Locks, the cameras' tracking setting and lock incidents.
//
// A lock is live until DeleteLock marks it deleted; a deleted lock keeps its
// row (name, camera, definition) while events or incidents name it, and
// PurgeDeletedLocks removes it after. Lock incidents are the rows of
// incidents whose subject_kind is "lock": nothing here reads or changes a
// zone incident. See store.h for threading and errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

struct StoredLock {
  std::string id = {};
  std::string did = {};
  std::string definition = {};  // JSON; its member "name" is kept for history
  bool armed = false;
  std::string state = {};
  int64_t state_since = 0;
  int64_t created_ms = 0;
};

struct LockIncident {
  std::string id = {};
  std::string lock_id = {};
  std::string did = {};
  std::string kind = {};   // the gravest lock event so far
  int64_t severity = 0;    // 1 approaching ... 4 removed
  std::string state = {};  // open, resolved, acked, closed
  int64_t opened_ms = 0;
  int64_t closed_ms = 0;          // 0 while open
  std::string close_reason = {};  // resolved, acked, lock_deleted, lock_disarmed
  std::string acked_by = {};      // JSON; empty when nobody acknowledged
  int64_t acked_ms = 0;
  std::string verdict = {};  // ok, false_alarm or empty
  std::string event_id = {};
};

struct LockName {
  std::string name = {};
  bool deleted = false;
};

struct LockDeletion {
  std::vector<std::string> closed_incidents = {};
  std::vector<std::string> rules_without_locks = {};
};

// Live locks of the camera, by (created_ms, id).
std::vector<StoredLock> Locks(Store& s, std::string_view did);
// Every live lock, by (did, created_ms, id).
std::vector<StoredLock> AllLocks(Store& s);
// Per camera, the number of its live locks armed now; cameras without
// one are absent.
std::map<std::string, int64_t, std::less<>> ArmedLocks(Store& s);
StoredLock GetLock(Store& s, std::string_view id);  // live only; kErrNotFound
// Live and deleted locks. kErrNotFound.
LockName GetLockName(Store& s, std::string_view id);
// One transaction: inserts each lock or updates its definition, armed,
// state and name, never its camera, creation or deletion time.
void PutLocks(Store& s, const std::vector<StoredLock>& locks);
// The camera's live locks.
int64_t CountLocks(Store& s, std::string_view did);
// One transaction begun IMMEDIATE: inserts the new locks of the camera
// (as PutLocks) unless its live locks and these would exceed max_locks, in
// which case nothing is written and false comes back.
bool AddLocks(Store& s, std::string_view did, const std::vector<StoredLock>& locks, int64_t max_locks);
// Live or deleted; a missing row changes nothing.
void SetLockState(Store& s, std::string_view id, std::string_view state, int64_t since_ms);
// One transaction: marks the lock deleted and disarmed (a second call keeps
// the first time), closes its open incidents ("lock_deleted") and removes
// its rule links. Returns the incidents closed and the rules that no
// longer use any lock. An unknown id returns two empty lists.
LockDeletion DeleteLock(Store& s, std::string_view id, int64_t at_ms);
// Deletes the deleted locks that no event or incident names; returns how
// many.
int64_t PurgeDeletedLocks(Store& s);

std::string GetTracking(Store& s, std::string_view did);  // kErrNotFound
// A camera without a row changes nothing.
void SetTracking(Store& s, std::string_view did, std::string_view tracking);

// Inserts, or updates all but lock, camera and opening time. The lock must
// exist (live or deleted), else the foreign-key error; an id that a zone
// incident holds throws "store: incident <id> is not a lock incident".
void PutLockIncident(Store& s, const LockIncident& i);
LockIncident GetLockIncident(Store& s, std::string_view id);  // kErrNotFound
// The lock's latest-opened open incident. kErrNotFound.
LockIncident OpenLockIncident(Store& s, std::string_view lock_id);
// By (opened_ms, id).
std::vector<LockIncident> OpenLockIncidents(Store& s);
// One transaction: closes the lock's open incidents; returns their ids.
std::vector<std::string> CloseLockIncidents(Store& s, std::string_view lock_id, std::string_view reason, int64_t at_ms);
// Sets the incident of the event and of its action runs (empty clears).
void SetEventIncident(Store& s, std::string_view event_id, std::string_view incident_id);
// The event's incident, empty when none. kErrNotFound.
std::string EventIncident(Store& s, std::string_view event_id);
// Inside the caller's transaction: closes the open incidents of the locks,
// live or deleted, that `locks` selects (an SQL condition on the locks
// table with one bound value) and returns their ids by (opened_ms, id).
std::vector<std::string> CloseOpenLockIncidents(Db& db, std::string_view locks, std::string_view value,
                                                std::string_view reason, int64_t at_ms);
// Deletes the lock incidents that are not open, closed before before_ms and
// named by no event; returns how many.
int64_t PruneLockIncidents(Store& s, int64_t before_ms);

}  // namespace tavrel::store
