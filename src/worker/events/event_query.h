// The query checks of the event list and summary, and the small shared
// readers the event and people routes use: comma-separated lists, gallery
// ids and the list's cursor. Pure functions of their text: they read no
// store, so a refused query never reaches one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/query.h"
#include "store/review.h"
#include "worker/people/gallery_id.h"

namespace tavrel::worker {

inline constexpr int64_t kMaxTimeMs = int64_t{1} << 50;  // Unix milliseconds
inline constexpr int64_t kMaxTimeS = kMaxTimeMs / 1000;  // Unix seconds
inline constexpr size_t kMaxListItems = 32;              // one comma-separated filter
inline constexpr size_t kMaxCursorChars = 128;
inline constexpr int64_t kMaxSummaryBuckets = 2000;

// The comma-separated items of value into items: none for an empty value;
// false for more than kMaxListItems items or any item (empty ones too)
// that check refuses.
bool List(std::string_view value, const std::function<bool(std::string_view)>& check, std::vector<std::string>& items);

// The list's cursor after an event: "<start_ms>.<id>" in unpadded
// base64url.
std::string Cursor(int64_t start_ms, std::string_view id);
// {start_ms, id} of a cursor: at most kMaxCursorChars, base64url that
// decodes to a decimal integer from 0 that fits 64 bits, ".", and an event
// id. None otherwise.
std::optional<std::pair<int64_t, std::string>> ParseCursor(std::string_view text);

// A checked GET /v1/events query. The filter's cameras hold the one camera
// of "did" when given; its limit is the page size (not yet plus one).
struct ListQuery {
  store::ReviewFilter filter = {};
  bool did_given = false;
  bool names_needed = false;  // a people or groups filter
};

// Checks the query in order; the 422 message of the first failing check,
// or empty when it passed and out is filled.
std::string CheckListQuery(const httpserver::QueryValues& query, ListQuery& out);

// A checked GET /v1/events/summary query.
struct SummaryQuery {
  std::string did = {};  // empty: every camera
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  int64_t bucket_s = 300;
};

// As CheckListQuery, for the summary.
std::string CheckSummaryQuery(const httpserver::QueryValues& query, SummaryQuery& out);

}  // namespace tavrel::worker
