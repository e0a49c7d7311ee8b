// A restricted zone's watch rules: what a rule watches (people by who they
// are, animals or vehicles by label), what has to happen, when it applies,
// its actions, repeats, recipients and escalation steps, with the one JSON
// form that is stored and served.
//
// Plain value records (copies are deep) and pure functions, safe from any
// thread. The checks that build rules from a request are zone_validate.h's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "rules/rule.h"
#include "rules/schedule.h"
#include "vision/geom/line.h"

namespace tavrel::zones {

inline constexpr size_t kMaxWatchRules = 8;
inline constexpr std::string_view kWatchRulePrefix = "wr_";

// The labels a rule may name, in their canonical order, and the labels of a
// rule that leaves them out.
inline constexpr std::array<std::string_view, 10> kZoneAnimals = {"bird", "cat",      "dog",  "horse", "sheep",
                                                                  "cow",  "elephant", "bear", "zebra", "giraffe"};
inline constexpr std::array<std::string_view, 5> kZoneVehicles = {"bicycle", "car", "motorcycle", "bus", "truck"};
inline constexpr std::array<std::string_view, 2> kZoneDefaultAnimals = {"dog", "cat"};

// Condition kinds.
inline constexpr std::string_view kEnter = "enter";
inline constexpr std::string_view kExit = "exit";
inline constexpr std::string_view kPresent = "present";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kLineKind = "line";
inline constexpr std::string_view kOccupiedAtClose = "occupied_at_close";

struct People {
  std::string who{"any"};             // any, known, unknown, groups
  std::vector<std::string> groups{};  // only with who "groups"; left out when empty
  bool operator==(const People&) const = default;
};

struct Labels {
  std::vector<std::string> labels{};
  bool operator==(const Labels&) const = default;
};

// Each member is left out of the JSON when none.
struct Objects {
  std::optional<People> people{};
  std::optional<Labels> animals{};
  std::optional<Labels> vehicles{};
  bool operator==(const Objects&) const = default;
};

struct Condition {
  std::string kind{kEnter};
  int64_t seconds = 0;                       // present; left out when 0
  int64_t count = 0;                         // count; left out when 0
  std::optional<vision::geom::Line> line{};  // line; left out when none
  std::string did{};                         // line; left out when empty
  bool operator==(const Condition&) const = default;
};

// When a rule applies. JSON: the schedule object for "custom", else the
// mode as a string ("closed" for an empty mode).
struct RuleSchedule {
  std::string mode{"closed"};  // closed, open, always, custom
  std::optional<rules::Schedule> custom{};
  bool operator==(const RuleSchedule&) const = default;
};

struct Escalation {
  int64_t after_minutes = 0;
  std::vector<std::string> accounts{};
  bool operator==(const Escalation&) const = default;
};

struct WatchRule {
  std::string id{};                   // "wr_" + 16 hex; empty for the default rule
  std::optional<std::string> name{};  // null when none
  bool enabled = true;
  Objects objects{};
  Condition condition{};
  RuleSchedule schedule{};
  std::vector<rules::Action> actions{};  // secret values in the clear here
  int64_t repeat_seconds = 0;
  std::optional<std::vector<std::string>> recipients{};  // null when not given
  std::vector<Escalation> escalate{};
  bool operator==(const WatchRule&) const = default;
};

// JSON forms, keys in the order of the fields above. The readers are
// lenient (unknown keys ignored, null as absent) and throw json::DecodeError
// for a wrong type, a schedule that is neither a string nor an object, or
// a line that does not read.
json::OrderedJson RuleScheduleJson(const RuleSchedule& schedule);
RuleSchedule RuleScheduleFromJson(const json::Json& value);
json::OrderedJson WatchRuleJson(const WatchRule& rule);
WatchRule WatchRuleFromJson(const json::Json& value);

}  // namespace tavrel::zones
