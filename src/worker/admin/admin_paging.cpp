#include "worker/admin/admin_paging.h"

#include <charconv>

#include "httpserver/query.h"

namespace tavrel::worker {
namespace {

std::optional<int64_t> Decimal(std::string_view text) {
  int64_t v = 0;
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

PageQuery ReadPageQuery(std::string_view query) {
  PageQuery page;
  int limits = 0, cursors = 0;
  // Pairs with bad escapes are dropped by the parser; such a query must
  // still be refused, so the non-empty raw pairs are counted too.
  const size_t raw_pairs = httpserver::RawQueryPairs(query);
  auto values = httpserver::ParseQuery(query);
  if (values.size() != raw_pairs) {
    page.error = "limit and cursor only";
    return page;
  }
  std::string limit_value;
  for (const auto& [key, value] : values) {
    if (key == "limit") {
      ++limits;
      limit_value = value;
    } else if (key == "cursor") {
      ++cursors;
      page.cursor = value;
    } else {
      page.error = "limit and cursor only";
      return page;
    }
  }
  if (limits > 1 || cursors > 1) {
    page.error = "limit and cursor only";
    return page;
  }
  if (limits == 1) {
    auto v = Decimal(limit_value);
    if (!v || *v < 1 || *v > kMaxPageLimit) {
      page.error = "limit is 1 to 200";
      return page;
    }
    page.limit = *v;
  }
  return page;
}

std::optional<EventCursor> ReadEventCursor(std::string_view cursor) {
  auto dot = cursor.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto at = Decimal(cursor.substr(0, dot));
  auto id = Decimal(cursor.substr(dot + 1));
  if (!at || !id || *at <= 0) return std::nullopt;
  return EventCursor{*at, *id};
}

std::optional<int64_t> ReadJournalCursor(std::string_view cursor) { return Decimal(cursor); }

}  // namespace tavrel::worker
