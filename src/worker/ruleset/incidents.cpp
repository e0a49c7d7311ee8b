#include "worker/ruleset/incidents.h"

#include "store/locks.h"
#include "store/zones.h"

namespace tavrel::worker {

void StoreIncidents::AckLockIncident(const std::string& id, const std::string& by, const std::string& verdict) {
  store::LockIncident inc = store::GetLockIncident(store_, id);
  if (inc.state == "open") {
    const int64_t now = clock_.NowMs();
    inc.state = "acked";
    inc.close_reason = "acked";
    inc.closed_ms = now;
    inc.acked_by = by;
    inc.acked_ms = now;
  } else if (verdict.empty()) {
    return;
  }
  if (!verdict.empty()) inc.verdict = verdict;
  store::PutLockIncident(store_, inc);
}

json::Json StoreIncidents::OpenAlerts(const std::vector<actions::Alert>& executor) {
  json::Json items = json::Json::array();
  for (const auto& inc : store::OpenLockIncidents(store_)) {
    items.push_back({{"id", inc.id},
                     {"source", "lock"},
                     {"trigger", inc.kind},
                     {"did", inc.did},
                     {"start_ms", inc.opened_ms},
                     {"needs_ack", true},
                     {"incident_id", inc.id},
                     {"lock_id", inc.lock_id},
                     {"severity", inc.severity}});
  }
  AddZoneAlerts(items);
  for (const auto& a : executor) {
    if (a.incident_id.empty()) items.push_back(actions::AlertJson(a));
  }
  return items;
}

void StoreIncidents::AddZoneAlerts(json::Json& items) {
  store::IncidentFilter f;
  f.states = {"alerting"};
  f.oldest_first = true;
  for (const auto& inc : store::Incidents(store_, f)) {
    json::Json data = json::Json::object();
    try {
      data = json::Parse(inc.data);
    } catch (const std::exception&) {
    }
    items.push_back({{"id", inc.id},
                     {"source", "zone"},
                     {"trigger", "zone_" + inc.kind},
                     {"start_ms", inc.start_ms},
                     {"needs_ack", true},
                     {"incident_id", inc.id},
                     {"subject", data.is_object() ? data.value("subject", json::Json()) : json::Json()},
                     {"zone_id", inc.zone_id}});
  }
}

void StoreIncidents::SetZoneOverride(const std::string& zone_id, const json::Json& override) {
  store::StoredZone zone = store::GetZone(store_, zone_id);
  json::Json runtime = json::Json::object();
  try {
    runtime = json::Parse(zone.runtime);
  } catch (const std::exception&) {
  }
  if (!runtime.is_object()) runtime = json::Json::object();
  runtime["override"] = override;
  store::SetZoneRuntime(store_, zone_id, json::Dump(runtime));
}

void StoreIncidents::AckIncident(const std::string& id, const json::Json& by, const std::string& note) {
  store::StoredIncident inc = store::GetIncident(store_, id);
  if (inc.state != "alerting") throw Error(kErrAckedAlready);
  json::Json data = json::Parse(inc.data);
  if (!data.is_object()) data = json::Json::object();
  data["state"] = "acknowledged";
  data["ack"] = {{"by", by}, {"at_ms", clock_.NowMs()}, {"note", note}};
  inc.state = "acknowledged";
  inc.data = json::Dump(data);
  store::PutIncident(store_, inc);
}

}  // namespace tavrel::worker
