// Lock incidents: opening and joining, the sweep, closing, acknowledging
// and the alert view, over the incident rules of the locks package.
#include "worker/locks/lock_incidents.h"

#include "actions/executor.h"
#include "base/log.h"
#include "live/state_hub.h"
#include "store/locks.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {

json::Json LockIncidents::OpenAlerts(const std::vector<actions::Alert>& executor) {
  json::Json items = locks_.LockAlerts();
  try {
    zones_->AddZoneAlerts(items);
  } catch (const std::exception&) {
    // a store error leaves the zone part out
  }
  for (const auto& a : executor) {
    if (a.incident_id.empty()) items.push_back(actions::AlertJson(a));
  }
  return items;
}

json::OrderedJson LockService::IncidentAlert(const store::LockIncident& inc) {
  std::string subject;
  try {
    subject = store::GetLockName(store_, inc.lock_id).name;
  } catch (const std::exception&) {
  }
  return locks::IncidentAlert(inc, subject);
}

json::Json LockService::LockAlerts() {
  json::Json items = json::Json::array();
  std::vector<store::LockIncident> open;
  try {
    open = store::OpenLockIncidents(store_);
  } catch (const std::exception&) {
    return items;
  }
  for (const auto& inc : open) items.push_back(json::Json(IncidentAlert(inc)));
  return items;
}

void LockService::PublishLockIncident(const store::LockIncident& inc) {
  live::Hub* hub = Hub();
  if (hub == nullptr) return;
  hub->PublishAlert(inc.id, json::Json(IncidentAlert(inc)));
}

bool LockService::LockIncident(int64_t at_ms, const store::StoredLock& lock, const std::string& kind,
                               const std::string& event_id, store::LockIncident* out) {
  locks::Joined joined;
  {
    // One incident write at a time: an event, the sweep and an
    // acknowledgement of one lock never interleave their store steps.
    std::lock_guard lk(inc_mu_);
    std::optional<store::LockIncident> open;
    try {
      open = store::OpenLockIncident(store_, lock.id);
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) throw;
    }
    joined = locks::JoinIncident(open, open ? "" : locks::NewIncidentID(), lock.id, lock.did, kind, event_id, at_ms);
    store::PutLockIncident(store_, joined.incident);
    try {
      store::SetEventIncident(store_, event_id, joined.incident.id);
    } catch (const std::exception& e) {
      if (!IsSentinel(e, store::kErrNotFound)) {
        log::Warn("event not attached to its incident", {{"incident_id", joined.incident.id}, {"kind", KindOf(e)}});
      }
    }
    inc_clock_.Touch(joined.incident.id, at_ms);
  }
  log::Info("lock incident", {{"incident_id", joined.incident.id},
                              {"lock_id", lock.id},
                              {"event", kind},
                              {"severity", joined.incident.severity},
                              {"push", joined.push}});
  if (opts_.tasks != nullptr) {
    opts_.tasks->Start([this, inc = joined.incident](std::stop_token) { PublishLockIncident(inc); });
  } else {
    PublishLockIncident(joined.incident);
  }
  if (out != nullptr) *out = joined.incident;
  return joined.push;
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

void LockService::SetPeople(const std::string& did, std::vector<lock::PersonNear> people) {
  auto shared = std::make_shared<const std::vector<lock::PersonNear>>(std::move(people));
  std::lock_guard lk(mu_);
  if (shared->empty()) {
    people_.erase(did);
  } else {
    people_[did] = std::move(shared);
  }
}

void LockService::LockIncidentTick(int64_t now_ms) {
  {
    std::lock_guard lk(inc_mu_);
    if (!inc_clock_.StartSweep(now_ms)) return;
  }
  std::vector<store::LockIncident> open;
  try {
    open = store::OpenLockIncidents(store_);
  } catch (const std::exception&) {
    return;
  }
  for (auto& inc : open) {
    int64_t quiet = 0;
    {
      std::lock_guard lk(inc_mu_);
      quiet = inc_clock_.QuietStart(inc);
    }
    const bool resolvable = locks::Resolvable(
        inc, quiet, now_ms,
        [&]() -> std::optional<std::string> {
          try {
            return store::GetLock(store_, inc.lock_id).state;
          } catch (const std::exception&) {
            return std::nullopt;  // a deleted lock's incidents close with its deletion
          }
        },
        [&] { return PersonNearLock(inc.did, inc.lock_id); });
    if (resolvable) CloseLockIncident(locks::kResolved, "resolved", now_ms, std::move(inc), "");
  }
}

void LockService::CloseOrThrow(const std::string& state, const std::string& reason, int64_t at_ms,
                               store::LockIncident inc, const std::string& by) {
  inc = locks::Closed(std::move(inc), state, reason, at_ms, by);
  {
    std::lock_guard lk(inc_mu_);
    inc_clock_.Forget(inc.id);
    try {
      store::PutLockIncident(store_, inc);
    } catch (const std::exception& e) {
      log::Warn("lock incident not closed", {{"incident_id", inc.id}, {"kind", KindOf(e)}});
      throw;
    }
  }
  opts_.executor().AckIncident(inc.id, by.empty() ? locks::SystemAcker(reason) : by);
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
  locks::AckPlan plan = locks::PlanAck(store::GetLockIncident(store_, id), verdict);
  switch (plan.step) {
    case locks::AckStep::kClose:
      // The close's write error reaches the caller: an acknowledgement that
      // was not stored must not close the executor's alerts.
      CloseOrThrow(locks::kAcked, "acked", clock_.NowMs(), std::move(plan.incident), by);
      return;
    case locks::AckStep::kRecordVerdict: store::PutLockIncident(store_, plan.incident); return;
    case locks::AckStep::kNothing: return;
  }
}

void LockService::LockStoppedIncidents(const std::vector<std::string>& ids, const std::string& reason) {
  const std::string by = locks::SystemAcker(reason);
  for (const auto& id : ids) {
    opts_.executor().AckIncident(id, by);
    {
      std::lock_guard lk(inc_mu_);
      inc_clock_.Forget(id);
    }
    try {
      PublishLockIncident(store::GetLockIncident(store_, id));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace tavrel::worker
