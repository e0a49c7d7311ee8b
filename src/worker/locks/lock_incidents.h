// What notifications use of incidents: the lock half answered by the locks
// service, the restricted-zone half by the zone watcher's service.
//
// Threads: any; see LockService.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "worker/locks/lock_service.h"
#include "worker/ruleset/incidents.h"

namespace tavrel::worker {

class LockIncidents final : public Incidents {
 public:
  LockIncidents(LockService& locks, std::shared_ptr<ZoneHalf> zones) : locks_(locks), zones_(std::move(zones)) {}
  void LockIncidentTick(int64_t now_ms) override { locks_.LockIncidentTick(now_ms); }
  void AckLockIncident(const std::string& id, const std::string& by, const std::string& verdict) override {
    locks_.AckLockIncident(id, by, verdict);
  }
  json::Json OpenAlerts(const std::vector<actions::Alert>& executor) override;
  void PushLocks(const std::string& did) override { locks_.PushLocks(did); }
  void SetZoneOverride(const std::string& zone_id, const json::Json& override) override {
    zones_->SetZoneOverride(zone_id, override);
  }
  void AckIncident(const std::string& id, const json::Json& by, const std::string& note) override {
    zones_->AckIncident(id, by, note);
  }

 private:
  LockService& locks_;
  const std::shared_ptr<ZoneHalf> zones_;
};

}  // namespace tavrel::worker
