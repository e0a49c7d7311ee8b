// Test kit of the zone watcher's tests: a watch rule and a zone definition
// in their smallest useful form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tavrel::worker::testing
