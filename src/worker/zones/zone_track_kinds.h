// What the two halves of the zone watcher's track path share: the object
// class of a track kind, which rules watch it, and the keys of binding
// states. Pure; called under the watcher lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zones/watch_match.h"
#include "zones/watch_rules.h"

namespace tavrel::worker::zone_track {

inline constexpr std::string_view kPerson = "person";

struct KindClass {
  std::string_view cls;  // empty: not a kind the zones watch
  bool decided = false;  // recognition has had its say
};

inline KindClass ClassOf(std::string_view kind) {
  if (kind == "person_any") return {kPerson, false};
  if (kind == "person_known" || kind == "person_unknown") return {kPerson, true};
  if (kind == "animal") return {"animal", true};
  if (kind == "vehicle") return {"vehicle", true};
  return {};
}

inline bool Watches(const zones::WatchRule& rule, std::string_view cls) {
  if (cls == kPerson) return rule.objects.people.has_value();
  if (cls == "animal") return rule.objects.animals.has_value();
  if (cls == "vehicle") return rule.objects.vehicles.has_value();
  return false;
}

inline bool ExitOrLine(const zones::WatchRule& rule) {
  return rule.condition.kind == zones::kExit || rule.condition.kind == zones::kLineKind;
}

// The key of a track's state for binding k of the zone, written into out
// (a buffer the caller may reuse).
inline void BindKey(std::string& out, const std::string& zone_id, size_t k) {
  out.assign(zone_id).append("|").append(std::to_string(k));
}

inline zones::TrackFacts FactsOf(const std::string& kind, const std::string& label, const std::string& person,
                                 const std::vector<std::string>& groups) {
  return {.kind = kind, .label = label, .person_id = person, .groups = groups};
}

}  // namespace tavrel::worker::zone_track
