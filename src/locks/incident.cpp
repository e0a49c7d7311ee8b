#include "locks/incident.h"

#include <utility>

#include "base/ids.h"

namespace tavrel::locks {

int64_t Severity(std::string_view kind) {
  if (kind == "lock_approaching") return 1;
  if (kind == "lock_touched" || kind == "zone_entered" || kind == "lock_occluded" || kind == "lock_loitering") return 2;
  if (kind == "lock_moved") return 3;
  if (kind == "lock_removed") return 4;
  return 0;
}

std::string NewIncidentID() { return base::NewId("inc_"); }

Joined JoinIncident(const std::optional<store::LockIncident>& open, std::string_view new_id, std::string_view lock_id,
                    std::string_view did, std::string_view kind, std::string_view event_id, int64_t at_ms) {
  const int64_t severity = Severity(kind);
  Joined out;
  if (!open) {
    store::LockIncident& i = out.incident;
    i.id = std::string(new_id);
    i.lock_id = std::string(lock_id);
    i.did = std::string(did);
    i.kind = std::string(kind);
    i.severity = severity;
    i.state = kOpen;
    i.opened_ms = at_ms;
    i.event_id = std::string(event_id);
    out.push = true;
    return out;
  }
  out.incident = *open;
  if (open->severity < severity) {
    out.incident.kind = std::string(kind);
    out.incident.severity = severity;
    out.incident.event_id = std::string(event_id);
    out.push = true;
  }
  return out;
}

store::LockIncident Closed(store::LockIncident incident, std::string_view state, std::string_view reason, int64_t at_ms,
                           std::string_view acked_by) {
  incident.state = std::string(state);
  incident.close_reason = std::string(reason);
  incident.closed_ms = at_ms;
  if (state == kAcked) {
    incident.acked_by = std::string(acked_by);
    incident.acked_ms = at_ms;
  }
  return incident;
}

std::string SystemAcker(std::string_view reason) {
  json::OrderedJson who = {{"role", "system"}, {"reason", reason}};
  return json::Dump(who);
}

AckPlan PlanAck(store::LockIncident incident, std::string_view verdict) {
  AckPlan plan;
  if (!verdict.empty()) incident.verdict = std::string(verdict);
  if (incident.state == kOpen) {
    plan.step = AckStep::kClose;
  } else if (!verdict.empty()) {
    plan.step = AckStep::kRecordVerdict;
  }
  plan.incident = std::move(incident);
  return plan;
}

bool IncidentClock::StartSweep(int64_t now_ms) {
  if (looked_ && now_ms - looked_ms_ < kSweepEveryMs) return false;
  looked_ = true;
  looked_ms_ = now_ms;
  return true;
}

void IncidentClock::Touch(std::string_view incident_id, int64_t at_ms) {
  last_.insert_or_assign(std::string(incident_id), at_ms);
}

void IncidentClock::Forget(std::string_view incident_id) {
  if (auto it = last_.find(incident_id); it != last_.end()) last_.erase(it);
}

int64_t IncidentClock::QuietStart(const store::LockIncident& incident) const {
  auto it = last_.find(incident.id);
  return it == last_.end() ? incident.opened_ms : it->second;
}

bool Resolvable(const store::LockIncident& incident, int64_t quiet_start_ms, int64_t now_ms,
                const std::function<std::optional<std::string>()>& lock_state,
                const std::function<bool()>& person_near) {
  if (now_ms - quiet_start_ms < kQuietMs) return false;
  std::optional<std::string> state = lock_state();
  // A lock that is gone is closed by its deletion, never resolved here.
  if (!state) return false;
  // A move or removal ends only when the object is reported back.
  if (incident.severity >= 3 && *state != "in_place") return false;
  if (*state == "moved" || *state == "removed") return false;
  return !person_near();
}

json::OrderedJson IncidentAlert(const store::LockIncident& incident, std::string_view subject) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = incident.id;
  out["source"] = "lock";
  out["trigger"] = incident.kind;
  out["did"] = incident.did;
  out["start_ms"] = incident.opened_ms;
  out["ack_ms"] = incident.acked_ms;
  out["needs_ack"] = incident.state == kOpen;
  out["incident_id"] = incident.id;
  out["lock_id"] = incident.lock_id;
  out["event_id"] = incident.event_id;
  out["subject"] = subject;
  out["severity"] = incident.severity;
  out["state"] = incident.state;
  out["repeats"] = 0;
  out["escalated"] = 0;
  if (!incident.acked_by.empty()) out["ack_by"] = incident.acked_by;
  return out;
}

}  // namespace tavrel::locks
