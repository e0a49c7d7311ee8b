#include "rules/match.h"

#include <algorithm>

namespace tavrel::rules {
namespace {

bool Has(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool AnyIn(const std::vector<std::string>& values, const std::vector<std::string>& list) {
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return Has(list, v); });
}

const std::vector<std::string> kNoGroups;

bool AdmitsNobody(const Trigger& t) { return Admits(t, "", kNoGroups); }
bool AdmitsPerson(const Trigger& t, const Occurrence& o) { return Admits(t, o.person_id, o.groups); }

}  // namespace

bool Admits(const Trigger& t, std::string_view person_id, const std::vector<std::string>& groups) {
  if (!person_id.empty() && AnyIn(groups, t.exclude_group_ids)) return false;
  if (t.person_ids.empty() && t.group_ids.empty()) return true;
  if (person_id.empty()) return false;
  return Has(t.person_ids, person_id) || AnyIn(groups, t.group_ids);
}

bool InScope(const Trigger& t, std::string_view person_id, const std::vector<std::string>& groups,
             std::string_view point_id) {
  if (!point_id.empty() && !t.point_ids.empty() && !Has(t.point_ids, point_id)) return false;
  return Admits(t, person_id, groups);
}

bool Matches(const Rule& rule, const Occurrence& o) {
  if (!rule.enabled) return false;
  if (!rule.cameras.empty() && !Has(rule.cameras, o.did)) return false;
  if (!rule.zones.empty() && !AnyIn(o.zones, rule.zones)) return false;
  const Trigger& t = rule.trigger;
  const std::string& kind = t.kind;
  if (kind == "animal") return o.kind == "animal" && Has(AnimalsNeeded(rule), o.label);
  if (kind == "vehicle") return o.kind == "vehicle" && (t.labels.empty() || Has(t.labels, o.label));
  if (kind == "person_any") {
    if (!HasAudience(t)) return o.kind == "person_any";
    if (o.kind == "person_known") return AdmitsPerson(t, o);
    if (o.kind == "person_unknown") return AdmitsNobody(t);
    if (o.kind == "person_unresolved" && t.include_unresolved) return AdmitsNobody(t);
    return false;
  }
  if (kind == "person_known") return o.kind == "person_known" && AdmitsPerson(t, o);
  if (kind == "person_unknown") {
    if (o.kind == "person_known" && o.alert_as_stranger) return AdmitsPerson(t, o);
    if (o.kind == "person_unknown" || (o.kind == "person_unresolved" && t.include_unresolved)) return AdmitsNobody(t);
    return false;
  }
  if (kind == "loitering" || kind == "line_crossed") {
    return o.kind == kind && o.rule_id == rule.id && AdmitsPerson(t, o);
  }
  return false;
}

bool MatchesLock(const Rule& rule, const Occurrence& o) {
  if (!rule.enabled || !OneOf(o.kind, kLockKinds)) return false;
  if (rule.trigger.kind != o.kind) return false;
  if (!rule.cameras.empty() && !Has(rule.cameras, o.did)) return false;
  if (!rule.trigger.lock_ids.empty() && !Has(rule.trigger.lock_ids, o.lock_id)) return false;
  return AdmitsPerson(rule.trigger, o);
}

bool MatchesCheckin(const Rule& rule, const Occurrence& o) {
  if (!rule.enabled || o.kind != "checkin") return false;
  if (!rule.cameras.empty() && !Has(rule.cameras, o.did) && !AnyIn(o.cameras, rule.cameras)) return false;
  const Trigger& t = rule.trigger;
  if (t.kind == "checkin") {
    if (!t.checkin_kinds.empty() && !Has(t.checkin_kinds, o.checkin_kind)) return false;
    if (!t.methods.empty() && !Has(t.methods, o.method)) return false;
  } else if (t.kind == "checkin.last_out") {
    if (o.checkin_kind != "out") return false;
  } else if (t.kind != "checkin.first_of_day") {
    return false;
  }
  return InScope(t, o.person_id, o.groups, o.point_id);
}

bool Due(const Rule& rule, int64_t at_ms, const base::Zone& zone, int64_t last_fired_ms) {
  if (!Contains(rule.schedule, at_ms, zone)) return false;
  if (last_fired_ms == 0) return true;
  // Wide arithmetic: a stored definition is decoded leniently and may hold
  // any cooldown.
  return __int128{at_ms} - last_fired_ms >= __int128{rule.cooldown_seconds} * 1000;
}

}  // namespace tavrel::rules
