#include "zones/watch_match.h"

#include <algorithm>

#include "rules/schedule.h"

namespace tavrel::zones {
namespace {

bool Listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool Shares(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return Listed(b, x); });
}

MatchResult MatchPeople(const ZoneDef& def, const People& people, const TrackFacts& track) {
  if (!track.person_id.empty() && Shares(track.groups, def.exempt_groups)) return {};
  const bool decided = track.kind != "person_any";
  if (people.who == "known") return {track.kind == "person_known", false};
  if (people.who == "groups") return {track.kind == "person_known" && Shares(track.groups, people.groups), false};
  if (people.who == "unknown") {
    if (track.kind == "person_unknown") return {true, false};
    if (decided) return {};
    return def.Grace() != 0 ? MatchResult{false, true} : MatchResult{true, false};
  }
  if (people.who == "any") {
    const bool awaits = !decided && !def.exempt_groups.empty() && def.Grace() > 0;
    return {true, awaits};
  }
  return {};
}

}  // namespace

MatchResult Match(const ZoneDef& def, const WatchRule& rule, const TrackFacts& track) {
  const Objects& o = rule.objects;
  if (track.kind == "animal") return {o.animals && Listed(o.animals->labels, track.label), false};
  if (track.kind == "vehicle") return {o.vehicles && Listed(o.vehicles->labels, track.label), false};
  if (track.kind == "person_any" || track.kind == "person_known" || track.kind == "person_unknown") {
    if (o.people) return MatchPeople(def, *o.people, track);
  }
  return {};
}

bool RuleActive(const ZoneDef& def, const Runtime& rt, const WatchRule& rule, int64_t at_ms, const base::Zone& tz) {
  if (!def.enabled || !rule.enabled) return false;
  const std::string& mode = rule.schedule.mode;
  if (mode == "always") return true;
  if (mode == "custom") return rule.schedule.custom && rules::Contains(rule.schedule.custom, at_ms, tz);
  const std::string state = ZoneStateAt(rt.override, rt.duty, at_ms, tz, def).state;
  return mode == "open" ? state == kStateOpen : state == kStateClosed;
}

WatchRule DefaultRule(const ZoneDef& def) {
  WatchRule rule;
  rule.objects.people = People{};
  rule.actions = def.actions;
  rule.repeat_seconds = def.repeat_seconds;
  return rule;
}

}  // namespace tavrel::zones
