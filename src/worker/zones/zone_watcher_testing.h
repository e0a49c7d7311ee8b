// Test kit of the zone watcher's tests: a watch rule, a zone definition
// and an open intrusion in their smallest useful form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zones/incident.h"
#include "zones/restricted_zone.h"
#include "zones/watch_rules.h"

namespace tavrel::worker::testing {

// People of any kind, the condition kind, one notify action.
inline zones::WatchRule PeopleRule(const std::string& id, std::string_view kind = zones::kEnter) {
  zones::WatchRule r;
  r.id = id;
  r.objects.people = zones::People{};
  r.condition.kind = std::string(kind);
  r.actions = {rules::Action{.kind = "notify"}};
  return r;
}

// "Shed", bound to the tracking zone "z1" of each camera.
inline zones::ZoneDef ShedDef(const std::vector<std::string>& dids, std::vector<zones::WatchRule> rules = {}) {
  zones::ZoneDef d;
  d.name = "Shed";
  for (const auto& did : dids) d.did_zones.push_back({.did = did, .zone_id = "z1"});
  d.rules = std::move(rules);
  return d;
}

// An alerting intrusion of the zone under the rule, on camera c1.
inline zones::Incident ShedIntrusion(const std::string& id, const std::string& zone_id, const std::string& rule_id,
                                     int64_t start_ms) {
  zones::Incident i;
  i.id = id;
  i.zone_id = zone_id;
  i.zone = "Shed";
  i.kind = "intrusion";
  i.state = "alerting";
  i.start_ms = start_ms;
  i.cameras = {"c1"};
  i.rule_id = rule_id;
  return i;
}

}  // namespace tavrel::worker::testing
