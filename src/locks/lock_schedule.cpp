#include "locks/lock_schedule.h"

#include <exception>

#include "rules/rule_json.h"

namespace tavrel::locks {

std::optional<LockSchedule> DecodeSchedule(const json::Json& schedule) {
  if (!schedule.is_object()) return std::nullopt;
  LockSchedule out;
  try {
    json::Json members = schedule;
    if (auto mode = members.find("mode"); mode != members.end()) {
      if (!mode->is_null()) out.mode = json::AsString(*mode, "mode");
      members.erase(mode);
    }
    out.schedule = rules::ScheduleFromJson(members, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

bool LockArmed(bool armed, const LockDef& def, int64_t now_ms, const base::Zone& zone) {
  if (!armed) return false;
  std::optional<LockSchedule> s = DecodeSchedule(def.schedule);
  // A schedule nobody can read never silences its lock.
  if (!s || (s->mode != "window" && s->mode != "schedule")) return true;
  return rules::Contains(s->schedule, now_ms, zone);
}

}  // namespace tavrel::locks
