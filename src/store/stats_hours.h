// The hourly counts of displayed events (tables stats_hours and
// stats_hour_people) that the statistics read instead of every event row.
//
// Writers never touch the counts: triggers on events mark each hour and
// camera a write touches in stats_dirty, in the writer's transaction.
// RecountHours counts the marked hours of a span again from the rows before
// the statistics read it, so the counts always equal the rows. An hour is
// start_ms / 3600000. Internal to the store's statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/stats.h"

namespace tavrel::store {

inline constexpr int64_t kHourMs = 3'600'000;

// UTC hours first to end (exclusive).
struct HourSpan {
  int64_t first = 0;
  int64_t end = 0;
};

// The whole UTC hours inside the scope, when the hourly counts can stand
// for its rows: every offset of the scope is whole hours and changes on a
// whole hour (so each hour has one local hour), and no local time of the
// range is before 1970 (where SQLite's division rounds the other way).
// Nothing when that fails or the scope holds no whole hour.
std::optional<HourSpan> WholeHours(const StatsScope& scope);

// Counts the marked hours of span again from the event rows, in one
// transaction; nothing to do when none is marked. Also counts again the
// oldest day of marked hours before span, so that hours no statistic reads
// any more do not keep their marks and counts for ever. Call holding the
// connection and outside a transaction. Throws the database's error.
void RecountHours(Db& db, HourSpan span);

// The number of elements of the list column, as the statistics count the
// recognised people of an event.
std::string PeopleCount(std::string_view column);
// review_kinds holds the quoted word (any ASCII case).
std::string HoldsKind(std::string_view column, std::string_view word);

}  // namespace tavrel::store
