// The query checks of the zone incident list and export, and the list's
// paging cursor. Pure functions of their text: they read no store, so a
// refused query never reaches one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "httpserver/query.h"
#include "store/zones.h"
#include "worker/checkin/checkin_query.h"

namespace tavrel::worker {

inline constexpr int64_t kIncidentPage = 50;
inline constexpr int64_t kMaxIncidentPage = 200;
// The listing's upper bound when to_ms is not given: 2^62 - 1.
inline constexpr int64_t kIncidentsUntil = (int64_t{1} << 62) - 1;
// The export's range is the check-ins export's (CheckinRange).

// The cursor of a page's last incident: unpadded base64url of the JSON
// object {"i": id, "s": start_ms}.
std::string IncidentCursor(std::string_view id, int64_t start_ms);
// {start_ms, id} of a cursor: unpadded base64url of a JSON object of
// exactly "s" (an integer from 0) and "i" (an incident id). None otherwise.
std::optional<std::pair<int64_t, std::string>> ParseIncidentCursor(std::string_view text);

// Where a query comes from: the list of one zone's path (path_zone set),
// the list of all zones, or the CSV export (as_export).
struct IncidentScope {
  std::string path_zone = {};
  bool as_export = false;
  int64_t now_ms = 0;  // the export's default end
};

// Checks the query (StrictQuery's pairs) in order and fills the store's
// filter: newest first with a page limit for a listing, oldest first with
// no limit for an export. The 422 message of the first failing check, or
// empty when it passed.
std::string CheckIncidentQuery(const httpserver::QueryValues& query, const IncidentScope& scope,
                               store::IncidentFilter& out);

}  // namespace tavrel::worker
