// The rule model: when this happens on these cameras, within this schedule,
// do these actions. One JSON form serves the stored definition, the rules
// API and the rule-shaped parts of restricted zones and locks (rule_json.h).
//
// Plain value records: copies are deep. Field names follow the JSON keys.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coco.h"
#include "rules/schedule.h"

namespace tavrel::rules {

// What fires a rule and who it fires for. Every key but kind is omitted
// from the JSON when empty, false or 0.
struct Trigger {
  std::string kind;
  std::vector<std::string> person_ids;
  std::vector<std::string> group_ids;
  std::vector<std::string> exclude_group_ids;
  bool include_unresolved = false;
  std::vector<std::string> point_ids;
  std::vector<std::string> checkin_kinds;
  std::vector<std::string> methods;
  std::string before;  // "HH:MM" deadline of "checkin.missing"
  std::vector<int64_t> days;
  std::vector<std::string> lock_ids;
  std::vector<std::array<double, 2>> line;  // fractions 0..1 of the frame
  std::string direction;
  int64_t seconds = 0;
  std::vector<std::string> labels;

  bool operator==(const Trigger&) const = default;
};

// One thing to do. Every key but kind is omitted when empty, false or 0;
// recipients and volume are omitted only when absent.
struct Action {
  std::string kind{};
  bool snapshot = false;
  std::string name{};
  std::string url{};
  int64_t timeout_seconds = 0;
  std::map<std::string, std::string> headers{};
  std::string body{};
  bool allow_public = false;
  int64_t sound = 0;
  std::string level{};
  std::optional<std::vector<std::string>> recipients{};
  int64_t repeat_seconds = 0;
  bool until_ack = false;
  int64_t repeat_for_seconds = 0;
  std::string state{};
  int64_t minutes = 0;
  std::string zone_id{};
  std::vector<std::string> lock_ids{};
  int64_t duration_seconds = 0;
  std::string mode{};
  std::string text{};
  std::string lang{};
  std::string tone{};
  std::optional<int64_t> volume{};
  int64_t repeat = 0;
  std::string output{};
  int64_t after_minutes = 0;
  std::vector<Action> actions{};  // an escalation's

  bool operator==(const Action&) const = default;
};

struct Rule {
  std::string id;
  std::optional<std::string> name;
  bool enabled = false;
  Trigger trigger;
  std::vector<std::string> cameras;  // empty = every camera
  std::vector<std::string> zones;    // empty = anywhere
  std::optional<Schedule> schedule;  // none = always active
  int64_t cooldown_seconds = 0;
  std::vector<Action> actions;
  std::string speed;
  int64_t last_fired = 0;  // Unix seconds, filled by whoever serves the rule
  int64_t created_at = 0;

  bool operator==(const Rule&) const = default;
};

// The body of a create or replace request. Absent (or null) fields stay
// absent, apart from sent zero values.
struct Input {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<Trigger> trigger;
  std::optional<std::vector<std::string>> cameras;
  std::optional<std::vector<std::string>> zones;
  std::optional<Schedule> schedule;
  std::optional<int64_t> cooldown_seconds;
  std::optional<std::vector<Action>> actions;
  std::optional<std::string> speed;
};

// The outcome of one action run.
struct Result {
  bool ok = false;
  int64_t status = 0;
  int64_t duration_ms = 0;
  std::string error;
  std::string fallback;
};

// What happened, as the matchers and templates see it.
struct Occurrence {
  std::string kind;
  bool early = false;
  std::string event_id;
  std::string did;
  std::string camera;
  std::string person_id;
  std::string person;
  std::vector<std::string> groups;
  std::string label;
  float confidence = 0;
  bool alert_as_stranger = false;
  int64_t time_ms = 0;
  std::string point_id;
  std::string point;
  std::string checkin_kind;
  std::string group;
  std::string method;
  std::vector<std::string> cameras;
  std::string lock_id;
  std::string lock;
  double meters = 0;
  std::vector<std::string> zones;
  std::string class_;
  std::string zone;
  std::string rule_id;
};

// Word lists.
inline constexpr std::array<std::string_view, 23> kTriggerKinds = {
    "person_any",       "person_unknown",  "person_known",
    "vehicle",          "animal",          "line_crossed",
    "loitering",        "checkin",         "checkin.first_of_day",
    "checkin.last_out", "checkin.missing", "checkin.gesture_unrecognized",
    "lock_moved",       "lock_removed",    "lock_touched",
    "lock_approaching", "lock_loitering",  "lock_occluded",
    "zone_entered",     "camera_moved",    "camera_offline",
    "smoke_alarm",      "co_alarm"};
// Kinds that are known but not served yet (none today).
inline constexpr std::array<std::string_view, 0> kUnsupportedTriggerKinds = {};
// The kinds MatchesLock serves; the first seven are lock triggers proper.
inline constexpr std::array<std::string_view, 11> kLockKinds = {
    "lock_moved",   "lock_removed", "lock_touched",   "lock_approaching", "lock_loitering", "lock_occluded",
    "zone_entered", "camera_moved", "camera_offline", "smoke_alarm",      "co_alarm"};
inline constexpr size_t kLockTriggerCount = 7;
// The detector's COCO vehicle and animal labels.
using base::kAnimalLabels;
using base::kVehicleLabels;
inline constexpr std::array<std::string_view, 2> kDefaultAnimals = {"dog", "cat"};
inline constexpr std::array<std::string_view, 4> kSpeakerTones = {"chime", "doorbell", "alarm", "beep"};
inline constexpr std::array<std::string_view, 3> kCheckinKinds = {"in", "out", "seen"};
inline constexpr std::array<std::string_view, 5> kCheckinMethods = {"manual", "gesture", "door", "presence", "zone"};

// True when word is one of list.
template <size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& list) {
  for (auto w : list) {
    if (w == word) return true;
  }
  return false;
}
bool IsLockTrigger(std::string_view kind);
// The triggers of the event engine's own detections (people, vehicles,
// animals, line crossings, loitering): the ones that take zones.
bool IsDetectionTrigger(std::string_view kind);

// Identifiers.
std::string NewID();  // "rule_" + 16 hex digits
bool ValidRuleID(std::string_view id);
bool ValidPersonID(std::string_view id);          // "per_" + 16 hex
bool ValidGroupID(std::string_view id);           // "grp_" + 16 hex, or "grp_family"
bool ValidLockID(std::string_view id);            // "lock_" + 16 hex
bool ValidPointID(std::string_view id);           // "cpt_" + 16 hex
bool ValidRestrictedZoneID(std::string_view id);  // "rzn_" + 16 hex
bool ValidDetectionZoneID(std::string_view id);   // 1..64 of [A-Za-z0-9_-]
bool ValidAccountID(std::string_view id);         // "acc_" + 1..64 of [A-Za-z0-9]
bool ValidHeaderName(std::string_view name);      // 1..64 token characters

// Secret header values, and url query values named like secret headers:
// never shown (Masked) and sealed at rest (secrets.h).
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
bool SecretHeader(std::string_view name);
std::string MaskValue(std::string_view value);
Rule Masked(const Rule& rule);
// Masked's change made in place on a list of actions.
void MaskActions(std::vector<Action>& actions);
// The url with each query value whose name is a secret header name passed
// through fn(name, value); the rest of the url stays as it is.
std::string MapSecretQuery(std::string_view url,
                           const std::function<std::string(std::string_view name, std::string_view value)>& fn);
// On a replace, puts stored secret values back where the client sent their
// mask unchanged (same action index, kind and url, the url compared with
// its secret query values masked; same header name).
void KeepSecrets(Rule& next, const Rule& stored);
bool HasMaskedSecret(const Rule& rule);

// Small accessors.
bool HasAudience(const Trigger& trigger);
std::vector<std::string> AnimalsNeeded(const Rule& rule);
std::chrono::milliseconds AlertDelay(const Rule& rule, std::chrono::milliseconds fallback);
int64_t Timeout(const Action& action);  // seconds; 5 when unset
bool SpeakerFields(const Action& action);

}  // namespace tavrel::rules
