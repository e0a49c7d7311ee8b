// The paging query of the admin lists (events, journal): only the keys
// "limit" and "cursor", each at most once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::worker {

inline constexpr int64_t kDefaultPageLimit = 50;
inline constexpr int64_t kMaxPageLimit = 200;

struct PageQuery {
  int64_t limit = kDefaultPageLimit;
  std::string cursor;  // empty: the first page
  std::string error;   // the 422 message when the query is refused
};

// Reads limit (1 to 200, default 50) and cursor. On a refusal, error holds
// "limit and cursor only" or "limit is 1 to 200".
PageQuery ReadPageQuery(std::string_view query);

// An events cursor "<at_ms>.<id>" (both decimal, at_ms above 0); nothing
// when it is not one.
struct EventCursor {
  int64_t at_ms = 0;
  int64_t id = 0;
};
std::optional<EventCursor> ReadEventCursor(std::string_view cursor);

// A journal cursor: the decimal index of the next entry; nothing when it
// is not one.
std::optional<int64_t> ReadJournalCursor(std::string_view cursor);

}  // namespace tavrel::worker
