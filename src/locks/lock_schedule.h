// When a lock is armed: its owner's switch and its schedule, one of
// {"mode":"always"}, a daily window (from, to, days) or a rule schedule
// (windows, rrule, start, end, exdates, override) beside "mode". Pure, safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/zone.h"
#include "locks/definition.h"
#include "rules/schedule.h"

namespace tavrel::locks {

// The decoded schedule: the mode and the rule schedule members beside it.
struct LockSchedule {
  std::string mode{};
  rules::Schedule schedule{};
  bool operator==(const LockSchedule&) const = default;
};

// Reads a stored schedule leniently (unknown members ignored); none when it
// does not decode: not an object, a member of the wrong type, or null.
std::optional<LockSchedule> DecodeSchedule(const json::Json& schedule);

// The arming rule at now_ms: off when the switch is off; on for a schedule
// that does not decode and for any mode but "window" and "schedule";
// otherwise whether the rule schedule contains the moment in the zone (one
// that does not compile contains none).
bool LockArmed(bool armed, const LockDef& def, int64_t now_ms, const base::Zone& zone);

}  // namespace tavrel::locks
