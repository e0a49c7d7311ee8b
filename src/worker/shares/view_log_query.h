// The query of GET /v1/view-log: which rows of the view log a page holds,
// and the cursor that leads to the next page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sharing.h"

namespace tavrel::worker {

inline constexpr int64_t kViewLogDefaultLimit = 50;
inline constexpr int64_t kViewLogMaxLimit = 200;

// A filter for the store (limit as asked, cursor_id 0 without a cursor), or
// the 422 message naming what was wrong. Never throws.
struct ViewLogQuery {
  store::ViewLogFilter filter;
  std::string error;  // empty when the query was read
};

// Reads the escaped query text: only "grant_id", "did", "limit" and
// "cursor", each at most once.
ViewLogQuery ReadViewLogQuery(std::string_view query);

// "start_ms.id" of a row; the cursor of the page that follows it.
std::string ViewLogCursor(const store::ViewEntry& row);
// start_ms (not negative) and id (above 0) of a cursor; none otherwise.
std::optional<std::pair<int64_t, int64_t>> ParseViewLogCursor(std::string_view cursor);

}  // namespace tavrel::worker
