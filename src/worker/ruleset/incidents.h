// What notifications need of object locks and restricted zones, which are
// not built yet: the least each call does, over the store. The object-lock
// and zone services replace StoreIncidents when they land.
//
// Any thread may call; each call is one or a few store statements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "actions/alerts.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace tavrel::worker {

inline constexpr Sentinel kErrAckedAlready{"worker: incident acknowledged already"};

class Incidents {
 public:
  virtual ~Incidents() = default;
  // The lock incident timer step of the alert loop.
  virtual void LockIncidentTick(int64_t now_ms) = 0;
  // Closes an open lock incident as "acked" with the acknowledger; a
  // closed one only takes a non-empty verdict. Throws the store's errors.
  virtual void AckLockIncident(const std::string& id, const std::string& by, const std::string& verdict) = 0;
  // The items of GET /v1/alerts: open lock incidents, then unacknowledged
  // alerting zone incidents, then the executor's alerts of no incident.
  virtual json::Json OpenAlerts(const std::vector<actions::Alert>& executor) = 0;
  // Hands the camera's armed locks to the analysis when it runs.
  virtual void PushLocks(const std::string& did) = 0;
  // Sets a zone's manual state override; throws the store's errors.
  virtual void SetZoneOverride(const std::string& zone_id, const json::Json& override) = 0;
  // Acknowledges an alerting zone incident; throws kErrAckedAlready when
  // it was already, or the store's errors.
  virtual void AckIncident(const std::string& id, const json::Json& by, const std::string& note) = 0;
};

// The restricted-zone half of Incidents: the zone watcher's in the worker.
class ZoneHalf {
 public:
  virtual ~ZoneHalf() = default;
  virtual void SetZoneOverride(const std::string& zone_id, const json::Json& override) = 0;
  virtual void AckIncident(const std::string& id, const json::Json& by, const std::string& note) = 0;
  // The zone items of OpenAlerts, appended to items.
  virtual void AddZoneAlerts(json::Json& items) = 0;
};

// The stand-in of notification tests: lock incidents and zone runtime rows
// as the store keeps them; PushLocks and the timer step do nothing.
class StoreIncidents final : public Incidents, public ZoneHalf {
 public:
  StoreIncidents(store::Store& store, base::Clock& clock) : store_(store), clock_(clock) {}
  void LockIncidentTick(int64_t) override {}
  void AckLockIncident(const std::string& id, const std::string& by, const std::string& verdict) override;
  json::Json OpenAlerts(const std::vector<actions::Alert>& executor) override;
  void PushLocks(const std::string&) override {}
  void SetZoneOverride(const std::string& zone_id, const json::Json& override) override;
  void AckIncident(const std::string& id, const json::Json& by, const std::string& note) override;
  void AddZoneAlerts(json::Json& items) override;

 private:
  store::Store& store_;
  base::Clock& clock_;
};

}  // namespace tavrel::worker
