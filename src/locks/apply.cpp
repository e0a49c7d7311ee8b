#include "locks/apply.h"

#include <utility>

#include "base/json_type_error.h"
#include "base/names.h"
#include "locks/errors.h"
#include "rules/errors.h"
#include "rules/rule_json.h"
#include "rules/schedule.h"
#include "rules/validate.h"
#include "zones/zone_shapes.h"

namespace tavrel::locks {
namespace {

using json::Json;

constexpr std::string_view kUnknownFieldPrefix = "json: unknown field ";

bool BoolOf(const Json& value, const std::string& path) {
  if (!value.is_boolean()) throw json::TypeError(path);
  return value.get<bool>();
}

int64_t IntOf(const Json& value, const std::string& path) {
  try {
    return json::AsInt64(value, path);
  } catch (const json::DecodeError&) {
    throw json::TypeError(path);
  }
}

template <class T>
void MergeSwitch(const Json& value, const std::string& key, T& out) {
  if (!value.is_object()) throw json::TypeError(key);
  for (const auto& [member, v] : value.items()) {
    if (v.is_null()) {
      if (member != "enabled" && member != "seconds") throw json::DecodeError("json: unknown field \"" + member + "\"");
      continue;
    }
    if (member == "enabled") {
      out.enabled = BoolOf(v, key + ".enabled");
    } else if (member == "seconds") {
      out.seconds = IntOf(v, key + ".seconds");
    } else {
      throw json::DecodeError("json: unknown field \"" + member + "\"");
    }
  }
}

// The triggers body merged member by member over t: absent and null members
// keep their value, except distance_m, whose null is a value of its own.
void MergeTriggers(const Json& body, Triggers& t) {
  if (!body.is_object()) throw json::TypeError("triggers");
  Triggers next = t;
  for (const auto& [key, value] : body.items()) {
    bool* flag = key == "moved"     ? &next.moved
                 : key == "removed" ? &next.removed
                 : key == "entered" ? &next.entered
                 : key == "touched" ? &next.touched
                                    : nullptr;
    if (flag != nullptr) {
      if (!value.is_null()) *flag = BoolOf(value, key);
    } else if (key == "loitering") {
      if (!value.is_null()) MergeSwitch(value, key, next.loitering);
    } else if (key == "occluded") {
      if (!value.is_null()) MergeSwitch(value, key, next.occluded);
    } else if (key == "distance_m") {
      if (value.is_null()) {
        next.distance_m.reset();
      } else if (value.is_number()) {
        next.distance_m = value.get<double>();
      } else {
        throw json::TypeError(key);
      }
    } else {
      throw json::DecodeError("json: unknown field \"" + key + "\"");
    }
  }
  t = next;
}

// Strict {mode, from, to, days} of the always and window forms.
rules::Schedule WindowForm(const Json& s) {
  rules::Schedule out;
  for (const auto& [key, value] : s.items()) {
    if (key == "mode" || value.is_null()) continue;
    if (key == "from" || key == "to") {
      (key == "from" ? out.from : out.to) = json::AsString(value, key);
    } else if (key == "days") {
      if (!value.is_array()) throw json::TypeError(key);
      for (const Json& d : value) out.days.push_back(json::AsInt64(d, key));
    } else {
      throw json::DecodeError("json: unknown field \"" + key + "\"");
    }
  }
  return out;
}

void CheckSchedule(const Json& s) {
  if (!s.is_object()) throw Invalid(kMsgSchedule);
  auto mode = s.find("mode");
  if (mode == s.end() || !mode->is_string()) throw Invalid(kMsgSchedule);
  const std::string m = mode->get<std::string>();
  if (m != "always" && m != "window" && m != "schedule") throw Invalid(kMsgScheduleMode);
  if (m == "schedule") {
    Json members = s;
    members.erase("mode");
    rules::Schedule schedule;
    try {
      schedule = rules::ScheduleFromJson(members, true);
    } catch (const std::exception&) {
      throw Invalid(kMsgSchedule);
    }
    try {
      rules::Validate(schedule);
    } catch (const Error& e) {
      throw Invalid(rules::ValidationMessage(e));
    }
    return;
  }
  rules::Schedule window;
  try {
    window = WindowForm(s);
  } catch (const std::exception&) {
    throw Invalid(kMsgSchedule);
  }
  if (m == "always") return;
  if (!rules::ParseClock(window.from) || !rules::ParseClock(window.to)) throw Invalid(kMsgWindow);
  for (int64_t d : window.days) {
    if (d < 1 || d > 7) throw Invalid(kMsgDays);
  }
}

bool BoxValid(const zones::ShapeBox& b) {
  return b.x >= 0 && b.y >= 0 && b.w > 0 && b.h > 0 && b.x + b.w <= 1 && b.y + b.h <= 1 && b.w * b.h >= 0.01;
}

}  // namespace

std::string JsonFieldError(const std::exception& error) {
  if (const auto* t = dynamic_cast<const json::TypeError*>(&error)) return "wrong type for " + t->path();
  std::string_view text = error.what();
  if (dynamic_cast<const json::DecodeError*>(&error) != nullptr && text.starts_with(kUnknownFieldPrefix)) {
    return std::string(text.substr(std::string_view("json: ").size()));
  }
  return "not valid JSON";
}

void CheckLockShape(LockDef& def, const Json& before) {
  zones::LockShape shape;
  try {
    zones::DecodeZoneIn(def.shape, shape);
  } catch (const zones::ShapeError& e) {
    throw InvalidShape(e.Msg());
  } catch (const std::exception&) {
    throw InvalidShape(kMsgShape);
  }
  const zones::ZoneIn& z = shape.zone;
  const bool zone_members = z.include || z.exclude || z.aspect;
  const bool drawn = z.polygon || zone_members;
  if (shape.box.has_value() == drawn) throw InvalidShape(kMsgShape);
  if (shape.box) {
    if (!BoxValid(*shape.box)) throw InvalidShape(kMsgBox);
    return;
  }
  // A shape list would make include shapes of an object lock too.
  if (def.kind != "zone" && (zone_members || z.shapes)) throw InvalidShape(kMsgObjectShape);
  std::optional<vision::geom::Zone> previous;
  if (def.kind == "zone" && !before.is_null()) {
    if (auto earlier = zones::StoredLockShape(before)) previous = earlier->Geometry();
  }
  zones::ResolvedZone resolved;
  try {
    resolved = shape.zone.Resolve(previous);
  } catch (const zones::ShapeError& e) {
    throw InvalidShape(e.Msg());
  }
  if (!resolved.IsPolygon()) def.shape = json::Parse(resolved.shapes.ToJson());
}

void Apply(LockDef& def, const LockInput& in) {
  if (in.from_detection) throw LockError(422, "unknown_detection", kMsgDetectionOnChange);
  if (in.name) def.name = *in.name;
  if (in.kind) def.kind = *in.kind;
  Json before = def.shape;
  if (in.shape) def.shape = *in.shape;
  if (in.cls) def.cls = *in.cls;
  if (in.sensitivity) def.sensitivity = *in.sensitivity;
  if (in.include_family) def.include_family = *in.include_family;
  if (in.schedule) def.schedule = *in.schedule;
  if (in.cooldown_seconds) def.cooldown_seconds = *in.cooldown_seconds;
  if (in.actions) def.actions = *in.actions;

  if (in.triggers) {
    try {
      MergeTriggers(*in.triggers, def.triggers);
    } catch (const std::exception& e) {
      throw Invalid(kMsgTriggers + JsonFieldError(e));
    }
  }
  size_t chars = base::CountCodePoints(def.name);
  if (chars < 1 || chars > kMaxNameChars) throw Invalid(kMsgName);
  if (def.kind != "object" && def.kind != "zone") throw Invalid(kMsgKind);
  if (in.shape || before.is_null()) CheckLockShape(def, before);

  Triggers& t = def.triggers;
  if (t.occluded.seconds == 0) t.occluded.seconds = kDefaultOccludedSeconds;
  if (def.kind == "zone" && (t.moved || t.removed || t.touched || t.occluded.enabled)) {
    throw Invalid(kMsgZoneTriggers);
  }
  if (t.loitering.enabled && (t.loitering.seconds < 5 || t.loitering.seconds > 3600)) throw Invalid(kMsgLoitering);
  if (t.occluded.seconds < 3 || t.occluded.seconds > 3600) throw Invalid(kMsgOccluded);
  if (t.distance_m && (*t.distance_m < 0 || *t.distance_m > 3)) throw Invalid(kMsgDistance);
  if (def.sensitivity != "low" && def.sensitivity != "medium" && def.sensitivity != "high") {
    throw Invalid(kMsgSensitivity);
  }
  CheckSchedule(def.schedule);
  if (def.cooldown_seconds < 0 || def.cooldown_seconds > kMaxCooldownSeconds || def.actions.size() > kMaxActions) {
    throw Invalid(kMsgCooldown);
  }
  for (const rules::Action& a : def.actions) {
    try {
      rules::ValidateAction(a, false);
    } catch (const std::exception&) {
      throw Invalid(kMsgAction);
    }
  }
  if (def.cls && (def.cls->empty() || def.cls->size() > kMaxClassBytes)) throw Invalid(kMsgClass);
}

}  // namespace tavrel::locks
