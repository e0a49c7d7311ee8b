#include "rules/validate.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/names.h"
#include "camid/camid.h"
#include "rules/errors.h"
#include "rules/schedule.h"

namespace tavrel::rules {
namespace {

constexpr int64_t kDefaultCooldownSeconds = 120;

bool Has(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool IsCheckinKind(std::string_view kind) {
  return kind == "checkin" || kind == "checkin.first_of_day" || kind == "checkin.last_out";
}

// Kinds that take person_ids, group_ids and exclude_group_ids.
bool TakesWho(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "person_any",   "person_unknown",   "person_known",   "line_crossed",  "loitering",
      "checkin",      "checkin.first_of_day", "checkin.last_out", "checkin.missing", "lock_touched",
      "lock_approaching", "lock_loitering", "lock_occluded", "zone_entered"};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

void ValidateCheckin(const Trigger& t) {
  if (t.point_ids.size() > kMaxIds || t.checkin_kinds.size() > 3 || t.days.size() > 7 || t.methods.size() > 5) {
    throw Invalid("too many entries in trigger");
  }
  const bool timing = !t.before.empty() || !t.days.empty();
  const bool how = !t.checkin_kinds.empty() || !t.methods.empty();
  if (IsCheckinKind(t.kind)) {
    if (timing) throw Invalid("before and days only apply to checkin.missing");
    if (how && t.kind != "checkin") throw Invalid("checkin_kinds and methods only apply to checkin");
  } else if (t.kind == "checkin.missing") {
    if (!t.point_ids.empty() || how) throw Invalid("point_ids, checkin_kinds and methods do not apply to checkin.missing");
    if (!ParseClock(t.before)) throw Invalid("trigger.before must be HH:MM");
    if (!HasAudience(t)) throw Invalid("checkin.missing needs person_ids, group_ids or exclude_group_ids");
    for (int64_t d : t.days) {
      if (d < 1 || d > 7) throw Invalid("trigger.days must be 1 (Monday) to 7 (Sunday)");
    }
  } else if (t.kind == "checkin.gesture_unrecognized") {
    if (timing || how || HasAudience(t)) throw Invalid("checkin.gesture_unrecognized takes point_ids only");
  } else if (!t.point_ids.empty() || how || timing) {
    throw Invalid("point_ids, checkin_kinds, methods, before and days only apply to check-in triggers");
  }
  for (const auto& id : t.point_ids) {
    if (!ValidPointID(id)) throw Invalid("trigger.point_ids holds a malformed id");
  }
  for (const auto& k : t.checkin_kinds) {
    if (!OneOf(k, kCheckinKinds)) throw Invalid("trigger.checkin_kinds must be in, out or seen");
  }
  for (const auto& m : t.methods) {
    if (!OneOf(m, kCheckinMethods)) throw Invalid("trigger.methods must be manual, gesture, door, presence or zone");
  }
}

void ValidateLabels(const Trigger& t) {
  if (t.labels.empty()) return;
  if (t.kind != "animal" && t.kind != "vehicle") throw Invalid("labels only apply to vehicle and animal triggers");
  for (size_t i = 0; i < t.labels.size(); ++i) {
    const std::string& label = t.labels[i];
    bool known = t.kind == "animal" ? OneOf(label, kAnimalLabels) : OneOf(label, kVehicleLabels);
    if (!known || std::find(t.labels.begin(), t.labels.begin() + static_cast<long>(i), label) != t.labels.begin() + static_cast<long>(i)) {
      throw Invalid("trigger.labels holds an unknown or repeated label");
    }
  }
}

void ValidatePositions(const Trigger& t) {
  const bool line = !t.line.empty() || !t.direction.empty();
  if (t.kind == "loitering") {
    if (t.seconds < 5 || t.seconds > 3600) throw Invalid(fmt::format("trigger.seconds must be {} to {}", 5, 3600));
    if (line) throw Invalid("trigger.line and direction only apply to line_crossed");
  } else if (t.kind == "line_crossed") {
    if (t.line.size() != 2) throw Invalid("trigger.line must be two points");
    for (const auto& p : t.line) {
      for (double v : p) {
        if (!(v >= 0 && v <= 1)) throw Invalid("trigger.line points must be within 0..1");
      }
    }
    double dx = t.line[1][0] - t.line[0][0], dy = t.line[1][1] - t.line[0][1];
    if (dx * dx + dy * dy < 0.0001) throw Invalid("trigger.line is too short");
    if (!t.direction.empty() && t.direction != "left" && t.direction != "right") {
      throw Invalid("trigger.direction must be left or right");
    }
    if (t.seconds != 0) throw Invalid("trigger.seconds only applies to loitering");
  } else if (line || t.seconds != 0) {
    throw Invalid("trigger.line, direction and seconds only apply to line_crossed and loitering");
  }
}

}  // namespace

Rule FromInput(std::string id, const Input& in) {
  Rule rule;
  rule.id = std::move(id);
  rule.enabled = in.enabled.value_or(true);
  rule.cooldown_seconds = in.cooldown_seconds.value_or(kDefaultCooldownSeconds);
  rule.name = in.name;
  rule.cameras = in.cameras.value_or(std::vector<std::string>{});
  rule.zones = in.zones.value_or(std::vector<std::string>{});
  rule.schedule = in.schedule;
  rule.actions = in.actions.value_or(std::vector<Action>{});
  if (in.speed) {
    if (!in.speed->empty() && *in.speed != "instant" && *in.speed != "balanced" && *in.speed != "accurate") {
      throw Invalid("speed must be instant, balanced or accurate");
    }
    rule.speed = *in.speed;
  }
  if (!in.trigger) throw Invalid("trigger is required");
  rule.trigger = *in.trigger;
  Validate(rule);
  return rule;
}

void Validate(Rule& rule) {
  if (rule.name) {
    const std::string& n = *rule.name;
    size_t chars = base::ValidUtf8(n) ? base::CountCodePoints(n) : 0;
    if (chars < 1 || chars > 64 || n.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw Invalid("name must be 1 to 64 characters");
    }
  }
  const Trigger& t = rule.trigger;
  if (!OneOf(t.kind, kTriggerKinds)) {
    if (OneOf(t.kind, kUnsupportedTriggerKinds)) throw Error(kErrTriggerNotSupported);
    throw Invalid("trigger.kind is unknown");
  }
  if (t.person_ids.size() > kMaxIds || t.group_ids.size() > kMaxIds || t.exclude_group_ids.size() > kMaxIds) {
    throw Invalid("too many ids in trigger");
  }
  if (HasAudience(t) && !TakesWho(t.kind)) {
    throw Invalid(
        "person_ids, group_ids and exclude_group_ids only apply to person, line, loitering, person lock and check-in "
        "triggers");
  }
  ValidateCheckin(t);
  if (!t.lock_ids.empty() && !IsLockTrigger(t.kind)) throw Invalid("lock_ids only apply to lock triggers");
  if (t.lock_ids.size() > kMaxIds) throw Invalid("too many lock_ids");
  for (const auto& id : t.lock_ids) {
    if (!ValidLockID(id)) throw Invalid("trigger.lock_ids holds a malformed id");
  }
  if (t.kind == "checkin.missing" && !rule.cameras.empty()) throw Invalid("checkin.missing takes no cameras");
  ValidateLabels(t);
  if (t.include_unresolved && !(t.kind == "person_unknown" || (t.kind == "person_any" && HasAudience(t)))) {
    throw Invalid("include_unresolved only applies to person_unknown, and person_any with who-filters");
  }
  for (const auto& id : t.person_ids) {
    if (!ValidPersonID(id)) throw Invalid("trigger.person_ids holds a malformed id");
  }
  for (const auto& id : t.group_ids) {
    if (!ValidGroupID(id)) throw Invalid("trigger.group_ids holds a malformed id");
  }
  for (size_t i = 0; i < t.exclude_group_ids.size(); ++i) {
    const std::string& id = t.exclude_group_ids[i];
    if (!ValidGroupID(id)) throw Invalid("trigger.exclude_group_ids holds a malformed id");
    if (Has(t.group_ids, id) ||
        std::find(t.exclude_group_ids.begin(), t.exclude_group_ids.begin() + static_cast<long>(i), id) !=
            t.exclude_group_ids.begin() + static_cast<long>(i)) {
      throw Invalid("trigger.exclude_group_ids repeats a group or names one of group_ids");
    }
  }
  if (rule.cameras.size() > kMaxIds) throw Invalid("too many cameras");
  for (auto& did : rule.cameras) {
    auto [normal, ok] = camid::Normalize(did);
    if (!ok) throw Invalid("cameras holds a malformed did");
    did = std::move(normal);
  }
  if (!rule.zones.empty()) {
    if (!IsDetectionTrigger(t.kind)) throw Invalid("zones only apply to person, vehicle, animal, line_crossed and loitering triggers");
    if (rule.zones.size() > kMaxZones) throw Invalid(fmt::format("at most {} zones", kMaxZones));
    for (const auto& z : rule.zones) {
      if (!ValidDetectionZoneID(z)) throw Invalid("zones holds a malformed id");
    }
  }
  ValidatePositions(t);
  if (rule.schedule) Compile(*rule.schedule);
  if (rule.cooldown_seconds < 0 || rule.cooldown_seconds > kMaxCooldownSeconds) {
    throw Invalid(fmt::format("cooldown_seconds must be 0 to {}", kMaxCooldownSeconds));
  }
  if (rule.actions.size() > kMaxActions) throw Invalid(fmt::format("at most {} actions", kMaxActions));
  for (const Action& a : rule.actions) ValidateAction(a, false);
  CheckActionList(rule.actions, false);
}

}  // namespace tavrel::rules
