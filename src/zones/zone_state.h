// The state of a restricted zone at a moment: "open", "closed" or
// "supervised", and the source that gives it (its schedule, a dated
// exception, a manual switch or a duty spell); and the zone's runtime
// record that holds the switch and the spells. The one place these states
// are computed. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/zone.h"
#include "zones/restricted_zone.h"

namespace tavrel::zones {

// Who made a request or a switch: {"role": "owner", "name", "via"?} or
// {"role": "shared", "account_id"} (or the watch rule that switched it).
using Actor = std::map<std::string, std::string>;
// An object of text values; throws json::DecodeError for anything else.
Actor ActorFromJson(const json::Json& value);

// A manual switch. until_ms 0: until switched back.
struct Override {
  std::string state{};
  int64_t until_ms = 0;
  int64_t at_ms = 0;
  Actor by{};
  bool operator==(const Override&) const = default;
};

// Someone on duty at the zone from since_ms until until_ms.
struct Duty {
  std::string person_id{};
  std::string point_id{};
  std::string checkin_id{};
  int64_t since_ms = 0;
  int64_t until_ms = 0;
  bool operator==(const Duty&) const = default;
};

// The zone's runtime column: {"override"?, "duty"?}.
struct Runtime {
  std::optional<Override> override{};
  std::vector<Duty> duty{};
  bool operator==(const Runtime&) const = default;
};

std::string RuntimeText(const Runtime& rt);
// Reads leniently and never throws: what decodes is kept (a part of the
// wrong type is left out); ok, when given, tells whether all of it did.
Runtime DecodeRuntime(std::string_view text, bool* ok = nullptr);

struct StateSource {
  std::string state{};
  std::string source{};
  bool operator==(const StateSource&) const = default;
};

struct ZoneState {
  std::string state{};
  std::string source{};
  int64_t until_ms = 0;  // 0: none
  bool operator==(const ZoneState&) const = default;
};

// The schedule's word at the moment: the first exception dated that local
// day, else "open" inside a window (an overnight window belongs to its
// start day), else "closed".
StateSource ScheduleState(const ZoneSchedule& schedule, int64_t at_ms, const base::Zone& tz);

// A switch in force first (until_ms 0 has no end), else the schedule; then
// only a "closed" state becomes "supervised" by a current duty spell.
ZoneState ZoneStateAt(const std::optional<Override>& manual, const std::vector<Duty>& duty, int64_t now_ms,
                      const base::Zone& tz, const ZoneDef& def);

}  // namespace tavrel::zones
