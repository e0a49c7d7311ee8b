// The event statistics of stats.h counted from the event rows alone, one
// grouped statement over every displayed event of the scope, never from the
// hourly counts: what the hourly counts must always give. The statistics
// use them themselves for scopes the hourly counts cannot serve.
#pragma once

#include <vector>

#include "store/stats.h"

namespace tavrel::store {

std::vector<KindCount> StatsGroupsFromRows(Store& s, const StatsScope& scope);
std::vector<DayCount> StatsDaysFromRows(Store& s, const StatsScope& scope);
std::vector<HourCount> StatsHoursFromRows(Store& s, const StatsScope& scope);
std::vector<PersonCount> StatsPeopleFromRows(Store& s, const StatsScope& scope);

}  // namespace tavrel::store
