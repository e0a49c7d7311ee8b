// The query check of the statistics report (GET /v1/stats): the range, the
// time zone and the cameras. A pure function of the query text and the
// time-zone database: a refused query never reaches the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone.h"
#include "httpserver/query.h"

namespace tavrel::worker {

// The report's range is shorter than 366 days.
inline constexpr int64_t kMaxStatsSpanMs = 366 * int64_t{86'400'000};
inline constexpr size_t kMaxZoneNameChars = 64;

// A checked query; cameras sorted, each once (empty: every camera).
struct StatsQuery {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  std::optional<base::Zone> zone = std::nullopt;  // none: the worker's own
  std::string zone_name = {};                     // as given, with zone
  std::vector<std::string> cameras = {};
};

// Whether the text may be handed to the time-zone database at all: at most
// kMaxZoneNameChars, not "Local", "/"-separated non-empty parts of letters,
// digits, "_", "+" and "-" only (so no "." and no absolute path).
bool ZoneNameShape(std::string_view name);

// Checks the parameter names, then from_ms and to_ms, the span, tz and
// cameras, in that order; the 422 message of the first failing check, or
// empty when all passed and out is filled.
std::string CheckStatsQuery(const httpserver::QueryValues& query, StatsQuery& out);

}  // namespace tavrel::worker
