// Whether a rule fires for an occurrence: the three matchers (detections,
// locks and alarms, check-ins), the who-filters and the schedule with the
// cooldown. None of these fails or changes its arguments.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rules/rule.h"
#include "base/zone.h"

namespace tavrel::rules {

bool Matches(const Rule& rule, const Occurrence& o);
bool MatchesLock(const Rule& rule, const Occurrence& o);
bool MatchesCheckin(const Rule& rule, const Occurrence& o);

// The who-filters: nobody is an empty person id with no groups.
bool Admits(const Trigger& trigger, std::string_view person_id, const std::vector<std::string>& groups);
// The check-in point filter, then Admits; an empty point passes it.
bool InScope(const Trigger& trigger, std::string_view person_id, const std::vector<std::string>& groups,
             std::string_view point_id);

// The schedule holds the moment and the cooldown has passed since the last
// firing (0 = never fired).
bool Due(const Rule& rule, int64_t at_ms, const base::Zone& zone, int64_t last_fired_ms);

}  // namespace tavrel::rules
