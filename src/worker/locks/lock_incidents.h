// What notifications use of lock incidents, answered by the locks service;
// the restricted-zone half stays the store's (StoreIncidents) until the
// zone watcher lands.
//
// Threads: any; see LockService.
#pragma once

#include <string>
#include <vector>

#include "worker/locks/lock_service.h"
#include "worker/ruleset/incidents.h"

namespace tavrel::worker {

class LockIncidents final : public Incidents {
 public:
  LockIncidents(LockService& locks, store::Store& store, base::Clock& clock) : locks_(locks), zones_(store, clock) {}
  void LockIncidentTick(int64_t now_ms) override { locks_.LockIncidentTick(now_ms); }
  void AckLockIncident(const std::string& id, const std::string& by, const std::string& verdict) override {
    locks_.AckLockIncident(id, by, verdict);
  }
  json::Json OpenAlerts(const std::vector<actions::Alert>& executor) override;
  void PushLocks(const std::string& did) override { locks_.PushLocks(did); }
  void SetZoneOverride(const std::string& zone_id, const json::Json& override) override {
    zones_.SetZoneOverride(zone_id, override);
  }
  void AckIncident(const std::string& id, const json::Json& by, const std::string& note) override {
    zones_.AckIncident(id, by, note);
  }

 private:
  LockService& locks_;
  StoreIncidents zones_;
};

}  // namespace tavrel::worker
