// The query checks of the check-ins API: the listing's filters and cursor,
// the time range of the summary and the export, and the summary's expected
// start. Pure functions of the query text and a given "now": they read no
// store and no gallery, so a refused query reaches neither.
//
// Every check reads the first value of each parameter it knows and passes
// over the others (and pairs whose escapes do not decode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/query.h"

namespace tavrel::worker {

inline constexpr int64_t kMaxCheckinTimeMs = int64_t{1} << 50;  // Unix milliseconds
inline constexpr int64_t kMaxRangeMs = 31'622'400'000;          // 366 days
inline constexpr int64_t kSummarySpanMs = 7 * 86'400'000LL;
inline constexpr int64_t kExportSpanMs = 31 * 86'400'000LL;
inline constexpr int64_t kDefaultPage = 50;
inline constexpr int64_t kMaxPage = 200;
inline constexpr size_t kMaxCheckinCursorChars = 128;

// The listing's cursor: the at_ms and id of the last check-in of a page, as
// the compact JSON {"t":…,"i":…} in unpadded base64url.
std::string EncodeCheckinCursor(int64_t at_ms, std::string_view id);
struct CheckinCursor {
  int64_t at_ms = 0;
  std::string id = {};
};
// A cursor that decodes to an object of exactly "t" (an integer from 0 to
// kMaxCheckinTimeMs) and "i" (a check-in id); none otherwise.
std::optional<CheckinCursor> DecodeCheckinCursor(std::string_view text);

// A refused query: the 422 message, and whether the group (when given) is
// to be resolved first because its check comes earlier in the order.
// The range of a summary or an export from its from_ms and to_ms: to_ms
// defaults to now, from_ms to span_ms before it; from before to, at most
// kMaxRangeMs apart. Empty when it holds, else the refusal's message.
std::string CheckinRange(const httpserver::QueryPicks& q, int64_t now_ms, int64_t span_ms, int64_t& from_ms,
                         int64_t& to_ms);

struct QueryRefusal {
  std::string message = {};
  bool after_group = false;
};

// A checked GET /v1/checkins query; absent values are empty or 0.
struct CheckinListQuery {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  int64_t limit = kDefaultPage;
  std::string group = {};
  std::string person = {};
  std::string point = {};
  std::string kind = {};
  std::optional<CheckinCursor> cursor = std::nullopt;
};
std::optional<QueryRefusal> CheckCheckinList(std::string_view query, CheckinListQuery& out);

// A checked range: from < to, at most kMaxRangeMs apart.
struct CheckinRangeQuery {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  std::string group = {};
  std::optional<int64_t> expected_min = std::nullopt;  // summary only: minutes after midnight
};
// GET /v1/checkins/summary (7 days before now by default).
std::optional<QueryRefusal> CheckCheckinSummary(std::string_view query, int64_t now_ms, CheckinRangeQuery& out);
// GET /v1/checkins/export.csv (31 days before now by default).
std::optional<QueryRefusal> CheckCheckinExport(std::string_view query, int64_t now_ms, CheckinRangeQuery& out);

// Minutes after midnight of exactly "HH:MM" from 00:00 to 23:59.
std::optional<int64_t> ParseHourMinute(std::string_view text);

// Whether the query holds no parameter at all.
bool EmptyQuery(std::string_view query);

}  // namespace tavrel::worker
