// Lock incidents: opening and joining, the sweep, closing, acknowledging
// and the alert view.
#include "worker/locks/lock_incidents.h"

#include "actions/executor.h"
#include "base/ids.h"
#include "base/log.h"
#include "live/state_hub.h"
#include "store/locks.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

int64_t SeverityOf(const std::string& kind) {
  if (kind == "lock_approaching") return 1;
  if (kind == "lock_touched" || kind == "zone_entered" || kind == "lock_occluded" || kind == "lock_loitering") {
    return 2;
  }
  if (kind == "lock_moved") return 3;
  if (kind == "lock_removed") return 4;
  return 0;
}

std::string SystemBy(const std::string& reason) {
  return json::Dump(json::Json{{"role", "system"}, {"reason", reason}});
}

}  // namespace

json::Json LockIncidents::OpenAlerts(const std::vector<actions::Alert>& executor) {
  json::Json items = locks_.LockAlerts();
  try {
    zones_.AddZoneAlerts(items);
  } catch (const std::exception&) {
    // a store error leaves the zone part out
  }
  for (const auto& a : executor) {
    if (a.incident_id.empty()) items.push_back(actions::AlertJson(a));
  }
  return items;
}

json::Json LockService::IncidentAlert(const store::LockIncident& inc) {
  std::string subject;
  try {
    subject = store::GetLockName(store_, inc.lock_id).name;
  } catch (const std::exception&) {
  }
  json::Json a = {{"id", inc.id},
                  {"source", "lock"},
                  {"trigger", inc.kind},
                  {"did", inc.did},
                  {"start_ms", inc.opened_ms},
                  {"ack_ms", inc.acked_ms},
                  {"needs_ack", inc.state == "open"},
                  {"incident_id", inc.id},
                  {"lock_id", inc.lock_id},
                  {"event_id", inc.event_id},
                  {"subject", subject},
                  {"severity", inc.severity},
                  {"state", inc.state},
                  {"repeats", 0},
                  {"escalated", 0}};
  if (!inc.acked_by.empty()) a["ack_by"] = inc.acked_by;
  return a;
}

json::Json LockService::LockAlerts() {
  json::Json items = json::Json::array();
  std::vector<store::LockIncident> open;
  try {
    open = store::OpenLockIncidents(store_);
  } catch (const std::exception&) {
    return items;
  }
  for (const auto& inc : open) items.push_back(IncidentAlert(inc));
  return items;
}

void LockService::PublishLockIncident(const store::LockIncident& inc) {
  live::Hub* hub = Hub();
  if (hub == nullptr) return;
  hub->PublishAlert(inc.id, IncidentAlert(inc));
}

bool LockService::LockIncident(int64_t at_ms, const store::StoredLock& lock, const std::string& kind,
                               const std::string& event_id, store::LockIncident* out) {
  const int64_t severity = SeverityOf(kind);
  bool push = true;
  store::LockIncident inc;
  {
    std::lock_guard lk(inc_mu_);
    try {
      inc = store::OpenLockIncident(store_, lock.id);
      if (inc.severity < severity) {
        inc.kind = kind;
        inc.severity = severity;
        inc.event_id = event_id;
      } else {
        push = false;
      }
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) throw;
      inc = {};
      inc.id = base::NewId("inc_");
      inc.lock_id = lock.id;
      inc.did = lock.did;
      inc.kind = kind;
      inc.severity = severity;
      inc.state = "open";
      inc.opened_ms = at_ms;
      inc.event_id = event_id;
    }
    store::PutLockIncident(store_, inc);
    try {
      store::SetEventIncident(store_, event_id, inc.id);
    } catch (const std::exception& e) {
      if (!IsSentinel(e, store::kErrNotFound)) {
        log::Warn("event not attached to its incident", {{"incident_id", inc.id}, {"kind", KindOf(e)}});
      }
    }
    inc_last_[inc.id] = at_ms;
    log::Info("lock incident", {{"incident_id", inc.id},
                                {"lock_id", lock.id},
                                {"event", kind},
                                {"severity", inc.severity},
                                {"push", push}});
  }
  if (opts_.tasks != nullptr) {
    opts_.tasks->Start([this, inc](std::stop_token) { PublishLockIncident(inc); });
  } else {
    PublishLockIncident(inc);
  }
  if (out != nullptr) *out = inc;
  return push;
}

bool LockService::PersonNearLock(const std::string& did, const std::string& lock_id) {
  std::shared_ptr<const std::vector<lock::PersonNear>> people;
  {
    std::lock_guard lk(mu_);
    auto it = people_.find(did);
    if (it != people_.end()) people = it->second;
  }
  if (!people) return false;
  for (const auto& p : *people) {
    if (p.lock_id == lock_id) return true;
  }
  return false;
}

void LockService::LockIncidentTick(int64_t now_ms) {
  {
    std::lock_guard lk(inc_mu_);
    if (looked_ && now_ms - inc_looked_ < kSweepEveryMs) return;
    looked_ = true;
    inc_looked_ = now_ms;
  }
  std::vector<store::LockIncident> open;
  try {
    open = store::OpenLockIncidents(store_);
  } catch (const std::exception&) {
    return;
  }
  for (auto& inc : open) {
    int64_t quiet = inc.opened_ms;
    {
      std::lock_guard lk(inc_mu_);
      if (auto it = inc_last_.find(inc.id); it != inc_last_.end()) quiet = it->second;
    }
    if (now_ms - quiet < kQuietMs) continue;
    store::StoredLock lock;
    try {
      lock = store::GetLock(store_, inc.lock_id);
    } catch (const std::exception&) {
      continue;  // a deleted lock's incidents close with its deletion
    }
    if (inc.severity >= 3 && lock.state != "in_place") continue;
    if (lock.state == "moved" || lock.state == "removed") continue;
    if (PersonNearLock(inc.did, inc.lock_id)) continue;
    CloseLockIncident("resolved", "resolved", now_ms, std::move(inc), "");
  }
}

void LockService::CloseOrThrow(const std::string& state, const std::string& reason, int64_t at_ms,
                               store::LockIncident inc, const std::string& by) {
  {
    std::lock_guard lk(inc_mu_);
    inc.state = state;
    inc.close_reason = reason;
    inc.closed_ms = at_ms;
    if (state == "acked") {
      inc.acked_by = by;
      inc.acked_ms = at_ms;
    }
    inc_last_.erase(inc.id);
    try {
      store::PutLockIncident(store_, inc);
    } catch (const std::exception& e) {
      log::Warn("lock incident not closed", {{"incident_id", inc.id}, {"kind", KindOf(e)}});
      throw;
    }
  }
  opts_.executor().AckIncident(inc.id, by.empty() ? SystemBy(reason) : by);
  log::Info("lock incident closed", {{"incident_id", inc.id}, {"lock_id", inc.lock_id}, {"reason", reason}});
  PublishLockIncident(inc);
}

void LockService::CloseLockIncident(const std::string& state, const std::string& reason, int64_t at_ms,
                                    store::LockIncident inc, const std::string& by) {
  try {
    CloseOrThrow(state, reason, at_ms, std::move(inc), by);
  } catch (const std::exception&) {
    // logged; the next sweep tries again
  }
}

void LockService::AckLockIncident(const std::string& id, const std::string& by, const std::string& verdict) {
  store::LockIncident inc = store::GetLockIncident(store_, id);
  if (!verdict.empty()) inc.verdict = verdict;
  if (inc.state == "open") {
    // The close's write error reaches the caller: an acknowledgement that
    // was not stored must not close the executor's alerts.
    CloseOrThrow("acked", "acked", clock_.NowMs(), std::move(inc), by);
    return;
  }
  if (verdict.empty()) return;
  store::PutLockIncident(store_, inc);
}

void LockService::LockStoppedIncidents(const std::vector<std::string>& ids, const std::string& reason) {
  const std::string by = SystemBy(reason);
  for (const auto& id : ids) {
    opts_.executor().AckIncident(id, by);
    {
      std::lock_guard lk(inc_mu_);
      inc_last_.erase(id);
    }
    try {
      PublishLockIncident(store::GetLockIncident(store_, id));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace tavrel::worker
