// Which tracks a watch rule matches and when a rule applies. Called by the
// watcher under its own lock; these only read their arguments. Pure; never
// throw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/zone.h"
#include "zones/restricted_zone.h"
#include "zones/watch_rules.h"
#include "zones/zone_state.h"

namespace tavrel::zones {

// What a track brings: its event kind ("person_any", "person_known",
// "person_unknown", "animal", "vehicle"), class label, person and groups.
struct TrackFacts {
  std::string kind{};
  std::string label{};
  std::string person_id{};
  std::vector<std::string> groups{};
};

struct MatchResult {
  bool matches = false;
  bool awaits = false;  // hold the track for the zone's recognition grace
  bool operator==(const MatchResult&) const = default;
};

MatchResult Match(const ZoneDef& def, const WatchRule& rule, const TrackFacts& track);

// Whether the rule applies at at_ms: never while zone or rule is disabled;
// "always"; "custom" by its schedule; "open" and "closed" by the zone's
// state (so neither while someone on duty makes it "supervised").
bool RuleActive(const ZoneDef& def, const Runtime& rt, const WatchRule& rule, int64_t at_ms, const base::Zone& tz);

// The rule a zone without watch rules runs: people of any kind entering
// while closed, with the zone's own actions and repeat_seconds.
WatchRule DefaultRule(const ZoneDef& def);

}  // namespace tavrel::zones
