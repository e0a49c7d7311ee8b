#include "store/stats_hours.h"

#include <algorithm>

#include "store/json_list.h"

namespace tavrel::store {

std::optional<HourSpan> WholeHours(const StatsScope& scope) {
  int64_t lowest = 0;
  for (size_t i = 0; i < scope.shifts.size(); ++i) {
    const ZoneShift& z = scope.shifts[i];
    if (z.offset_ms % kHourMs != 0 || (i > 0 && z.from_ms % kHourMs != 0)) return std::nullopt;
    lowest = std::min(lowest, z.offset_ms);
  }
  if (scope.from_ms < -lowest || scope.to_ms < scope.from_ms || scope.to_ms > INT64_MAX - kHourMs) {
    return std::nullopt;
  }
  HourSpan span{scope.from_ms / kHourMs + (scope.from_ms % kHourMs != 0 ? 1 : 0),
                scope.to_ms / kHourMs + (scope.to_ms % kHourMs == kHourMs - 1 ? 1 : 0)};
  if (span.first >= span.end) return std::nullopt;
  return span;
}

std::string PeopleCount(std::string_view column) { return "COALESCE(json_array_length(" + ValidList(column) + "), 0)"; }

std::string HoldsKind(std::string_view column, std::string_view word) {
  return std::string(column) + " LIKE '%\"" + std::string(word) + "\"%'";
}

namespace {

constexpr int64_t kDrainHours = 24;
constexpr std::string_view kMarked = "SELECT hour, did FROM stats_dirty WHERE hour >= ? AND hour < ?";
// The events of each marked hour, found by the partial index of displayed
// events by camera; kOfMarked follows any further join.
constexpr std::string_view kMarkedEvents =
    " FROM stats_dirty AS d JOIN events AS e ON e.did = d.did AND e.start_ms >= d.hour * 3600000 AND "
    "e.start_ms < d.hour * 3600000 + 3600000";
constexpr std::string_view kOfMarked =
    " WHERE d.hour >= ? AND d.hour < ? AND e.merged_into IS NULL AND e.review_kind IS NOT NULL GROUP BY 1, 2, 3";

}  // namespace

void RecountHours(Db& db, HourSpan span) {
  static const std::string hours = [] {
    const std::string people = PeopleCount("e.review_people");
    return "INSERT INTO stats_hours (hour, did, kind, events, with_known, with_unknown, unknown_people, several, "
           "vehicle, animal) SELECT d.hour, e.did, e.review_kind, count(*), sum(" +
           people +
           " > 0), "
           "sum(e.review_unknown > 0), sum(e.review_unknown), sum(" +
           people + " + e.review_unknown >= 2), sum(" + HoldsKind("e.review_kinds", "vehicle") + "), sum(" +
           HoldsKind("e.review_kinds", "animal") + ")" + std::string(kMarkedEvents) + std::string(kOfMarked);
  }();
  static const std::string people =
      "INSERT INTO stats_hour_people (hour, did, person, events, last_ms) SELECT d.hour, e.did, "
      "IFNULL(person.value, x''), count(*), max(e.start_ms)" +
      std::string(kMarkedEvents) + " JOIN json_each(" + ValidList("e.review_people") + ") AS person" +
      std::string(kOfMarked);

  const auto recount = [&](int64_t first, int64_t end) {
    if (db.QueryInt("SELECT EXISTS (" + std::string(kMarked) + ")", first, end).value_or(0) == 0) return;
    Transaction tx(db);
    for (std::string_view table : {"stats_hours", "stats_hour_people"}) {
      db.Run("DELETE FROM " + std::string(table) + " WHERE (hour, did) IN (" + std::string(kMarked) + ")", first, end);
    }
    db.Run(hours, first, end);
    db.Run(people, first, end);
    db.Run("DELETE FROM stats_dirty WHERE hour >= ? AND hour < ?", first, end);
    tx.Commit();
  };
  // Hours no report reads again (their events expired, say) would keep
  // their marks and counts for good: each call also takes a day of the
  // oldest marked hours.
  if (const auto oldest = db.QueryInt("SELECT min(hour) FROM stats_dirty"); oldest && *oldest < span.first) {
    recount(*oldest, std::min(*oldest + kDrainHours, span.first));
  }
  recount(span.first, span.end);
}

}  // namespace tavrel::store
