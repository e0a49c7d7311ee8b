// A restricted zone's stored definition: its camera bindings (a tracking
// zone of a camera and an optional entry line), its weekly open windows and
// dated exceptions, exempt groups, duty points and methods, timings, its own
// actions and its watch rules; the request body that creates or replaces
// one; and the JSON text kept in the zone's row.
//
// Plain value records (copies are deep) and pure functions, safe from any
// thread. Validation is zone_validate.h's; sealing zone_secrets.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "rules/rule.h"
#include "vision/geom/shape.h"
#include "zones/watch_rules.h"

namespace tavrel::zones {

// The hub keeps at most this many restricted zones.
inline constexpr int64_t kMaxRestrictedZones = 32;

inline constexpr size_t kMaxBindings = 8;
inline constexpr size_t kMaxOpenWindows = 14;
inline constexpr size_t kMaxExceptions = 366;
inline constexpr size_t kMaxExemptGroups = 16;
inline constexpr size_t kMaxDutyPoints = 16;
inline constexpr size_t kMaxDutyMethods = 5;
inline constexpr int64_t kDefaultGraceSeconds = 4;

inline constexpr std::string_view kZonePrefix = "rzn_";
inline constexpr std::string_view kIncidentPrefix = "inc_";

// Zone states and the sources that give them.
inline constexpr std::string_view kStateOpen = "open";
inline constexpr std::string_view kStateClosed = "closed";
inline constexpr std::string_view kStateSupervised = "supervised";
inline constexpr std::string_view kSourceSchedule = "schedule";
inline constexpr std::string_view kSourceException = "exception";
inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceDuty = "duty";

struct Binding {
  std::string did{};        // normal form
  std::string zone_id{};    // a tracking zone of the camera
  json::Json line{};        // null when none: [[x,y],[x,y]] or {a, b, direction}
  std::string direction{};  // the list form's inside side: left or right
  // Not stored: the line's two points and its inside side, filled by
  // WithLines (and by the validation).
  std::vector<vision::geom::Point> pts{};
  std::string side{};
  bool operator==(const Binding&) const = default;

  // pts and side when filled, else parsed from line (nothing when it does
  // not parse or there is none). Never throws.
  std::pair<std::vector<vision::geom::Point>, std::string> LineParts() const;
};

struct OpenWindow {
  std::vector<int64_t> days{};  // 1 = Monday .. 7 = Sunday; empty = every day
  std::string from{};           // "HH:MM"
  std::string to{};
  bool operator==(const OpenWindow&) const = default;
};

struct DayException {
  std::string date{};   // "YYYY-MM-DD" in the worker's time zone
  std::string state{};  // open, closed, supervised
  bool operator==(const DayException&) const = default;
};

struct ZoneSchedule {
  std::vector<OpenWindow> open{};
  std::vector<DayException> exceptions{};
  bool operator==(const ZoneSchedule&) const = default;
};

// Defaults are those of a zone whose body leaves the member out.
struct ZoneDef {
  std::string name{};
  bool enabled = true;
  std::vector<Binding> did_zones{};
  ZoneSchedule schedule{};
  std::vector<std::string> exempt_groups{};
  std::vector<std::string> duty_point_ids{};
  std::vector<std::string> duty_methods{"gesture", "manual"};
  int64_t duty_max_minutes = 480;
  int64_t min_seconds = 2;
  int64_t repeat_seconds = 60;
  std::optional<int64_t> recognition_grace_seconds{};  // none reads as 4
  std::vector<rules::Action> actions{rules::Action{.kind = "notify"}};
  std::vector<WatchRule> rules{};  // empty: the watcher's default rule
  bool operator==(const ZoneDef&) const = default;

  int64_t Grace() const { return recognition_grace_seconds.value_or(kDefaultGraceSeconds); }
  // A copy whose bindings have pts and side filled from their lines; a line
  // that does not parse leaves its binding without points.
  ZoneDef WithLines() const;
};

// One element of did_zones in a request.
struct BindingIn {
  std::string did{};
  std::string zone_id{};
  std::optional<json::Json> line{};  // null reads as absent
  std::string direction{};
  bool operator==(const BindingIn&) const = default;
};

// The body of a create or replace: every member optional, null as absent
// (but rules_null tells a sent null from an absent rules).
struct ZoneInput {
  std::optional<std::string> name{};
  std::optional<bool> enabled{};
  std::optional<std::vector<BindingIn>> did_zones{};
  std::optional<ZoneSchedule> schedule{};
  std::optional<std::vector<std::string>> exempt_groups{};
  std::optional<std::vector<std::string>> duty_point_ids{};
  std::optional<std::vector<std::string>> duty_methods{};
  std::optional<int64_t> duty_max_minutes{};
  std::optional<int64_t> min_seconds{};
  std::optional<int64_t> repeat_seconds{};
  std::optional<int64_t> recognition_grace_seconds{};
  std::optional<std::vector<rules::Action>> actions{};
  std::optional<json::Json> rules{};  // raw; checked by WatchRulesFrom
  bool rules_null = false;            // "rules": null was sent
};

// Reads a request body strictly: text that is not JSON, an unknown member
// (of the body, a binding, the schedule, an action) or a member of the wrong
// type throws json::DecodeError. rules stays raw.
ZoneInput ParseZoneInput(json::Json body);
ZoneInput ParseZoneInput(std::string_view body);

// The definition's JSON with secret values as they are in def (no sealing,
// no masking); keys in the order of the fields, rules left out when empty,
// pts and side never written.
json::OrderedJson ZoneDefJson(const ZoneDef& def);
std::string ZoneDefText(const ZoneDef& def);
// Reads a stored definition leniently (unknown keys ignored, null as
// absent); throws json::DecodeError for text that is not JSON or a member of
// the wrong type. Lines are not parsed (WithLines does that).
ZoneDef ZoneDefFromJson(std::string_view text);

// prefix + 16 lower-case hex digits of 8 secure random bytes.
std::string NewZoneID(std::string_view prefix);
bool ValidZoneID(std::string_view id);      // "rzn_" + 16 hex
bool ValidIncidentID(std::string_view id);  // "inc_" + 16 hex

}  // namespace tavrel::zones
