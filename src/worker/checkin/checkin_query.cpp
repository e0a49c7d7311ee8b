#include "worker/checkin/checkin_query.h"

#include <algorithm>
#include <initializer_list>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "rules/rule.h"

namespace tavrel::worker {
namespace {

using httpserver::QueryDecimal;
using httpserver::QueryPicks;
using httpserver::QueryValue;

constexpr char kMillis[] = "from_ms and to_ms are milliseconds";
constexpr char kSpan[] = "from_ms must be before to_ms, at most 366 days apart";

// The first value of each of keys; other parameters are passed over, so a
// client's own additions (a cache buster) change nothing.
QueryPicks Pick(std::string_view query, std::initializer_list<std::string_view> keys) {
  QueryPicks out;
  for (auto& [k, v] : httpserver::ParseQuery(query)) {
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) out.try_emplace(std::move(k), std::move(v));
  }
  return out;
}

// Absent or empty is not given; otherwise the whole text a decimal number
// of milliseconds from 0.
bool Millis(const QueryPicks& q, std::string_view key, std::optional<int64_t>& out) {
  return httpserver::OptionalQueryDecimal(q, key, 0, kMaxCheckinTimeMs, out);
}

bool Kind(std::string_view k) { return k == "in" || k == "out" || k == "seen"; }

std::optional<QueryRefusal> Refuse(std::string message, bool after_group = false) {
  return QueryRefusal{std::move(message), after_group};
}

std::optional<QueryRefusal> CheckRange(const QueryPicks& q, int64_t now_ms, int64_t span_ms, CheckinRangeQuery& out) {
  std::string refused = CheckinRange(q, now_ms, span_ms, out.from_ms, out.to_ms);
  if (refused.empty()) return std::nullopt;
  return Refuse(std::move(refused));
}

std::optional<QueryRefusal> CheckGroup(const QueryPicks& q, std::string& group) {
  group = QueryValue(q, "group");
  if (!group.empty() && !rules::ValidGroupID(group)) return Refuse("group is malformed");
  return std::nullopt;
}

}  // namespace

std::string CheckinRange(const QueryPicks& q, int64_t now_ms, int64_t span_ms, int64_t& from_ms, int64_t& to_ms) {
  std::optional<int64_t> from, to;
  if (!Millis(q, "from_ms", from) || !Millis(q, "to_ms", to)) return kMillis;
  to_ms = to.value_or(now_ms);
  from_ms = from.value_or(to_ms - span_ms);
  if (from_ms >= to_ms || to_ms - from_ms > kMaxRangeMs) return kSpan;
  return {};
}

std::string EncodeCheckinCursor(int64_t at_ms, std::string_view id) {
  json::OrderedJson j = json::OrderedJson::object();
  j["t"] = at_ms;
  j["i"] = id;
  const std::string text = json::Dump(j);
  return base::Base64UrlEncode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::optional<CheckinCursor> DecodeCheckinCursor(std::string_view text) {
  if (text.empty() || text.size() > kMaxCheckinCursorChars) return std::nullopt;
  const auto bytes = base::Base64UrlDecode(text);
  if (!bytes) return std::nullopt;
  json::Json j;
  try {
    j = json::Parse({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object() || j.size() != 2 || !j.contains("t") || !j.contains("i")) return std::nullopt;
  const json::Json& t = j["t"];
  const json::Json& i = j["i"];
  if (!t.is_number_integer() || !i.is_string()) return std::nullopt;
  // Unsigned when it does not fit a signed 64-bit integer.
  if (t.is_number_unsigned() && t.get<uint64_t>() > static_cast<uint64_t>(kMaxCheckinTimeMs)) return std::nullopt;
  const int64_t at = t.get<int64_t>();
  if (at < 0 || at > kMaxCheckinTimeMs) return std::nullopt;
  std::string id = i.get<std::string>();
  if (!base::IsId(id, "chk_")) return std::nullopt;
  return CheckinCursor{at, std::move(id)};
}

std::optional<QueryRefusal> CheckCheckinList(std::string_view query, CheckinListQuery& out) {
  const QueryPicks q = Pick(query, {"from_ms", "to_ms", "limit", "group", "person", "point", "kind", "cursor"});
  std::optional<int64_t> from, to;
  if (!Millis(q, "from_ms", from) || !Millis(q, "to_ms", to)) return Refuse(kMillis);
  out.from_ms = from.value_or(0);
  out.to_ms = to.value_or(0);
  out.limit = kDefaultPage;
  if (const std::string v = QueryValue(q, "limit"); !v.empty()) {
    const auto limit = QueryDecimal(v, 1, kMaxPage);
    if (!limit) return Refuse("limit must be 1 to 200");
    out.limit = *limit;
  }
  if (auto refused = CheckGroup(q, out.group)) return refused;
  out.person = QueryValue(q, "person");
  if (!out.person.empty() && !rules::ValidPersonID(out.person)) return Refuse("person is malformed", true);
  out.point = QueryValue(q, "point");
  if (!out.point.empty() && !rules::ValidPointID(out.point)) return Refuse("point is malformed", true);
  out.kind = QueryValue(q, "kind");
  if (!out.kind.empty() && !Kind(out.kind)) return Refuse("kind must be in, out or seen", true);
  out.cursor.reset();
  if (const std::string v = QueryValue(q, "cursor"); !v.empty()) {
    out.cursor = DecodeCheckinCursor(v);
    if (!out.cursor) return Refuse("cursor is not valid", true);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseHourMinute(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  const auto h = QueryDecimal(text.substr(0, 2), 0, 23);
  const auto m = QueryDecimal(text.substr(3, 2), 0, 59);
  if (!h || !m) return std::nullopt;
  return *h * 60 + *m;
}

std::optional<QueryRefusal> CheckCheckinSummary(std::string_view query, int64_t now_ms, CheckinRangeQuery& out) {
  const QueryPicks q = Pick(query, {"from_ms", "to_ms", "expected", "group"});
  if (auto refused = CheckRange(q, now_ms, kSummarySpanMs, out)) return refused;
  out.expected_min.reset();
  if (q.contains("expected")) {
    out.expected_min = ParseHourMinute(QueryValue(q, "expected"));
    if (!out.expected_min) return Refuse("expected must be HH:MM");
  }
  return CheckGroup(q, out.group);
}

std::optional<QueryRefusal> CheckCheckinExport(std::string_view query, int64_t now_ms, CheckinRangeQuery& out) {
  const QueryPicks q = Pick(query, {"from_ms", "to_ms", "group"});
  if (auto refused = CheckRange(q, now_ms, kExportSpanMs, out)) return refused;
  out.expected_min.reset();
  return CheckGroup(q, out.group);
}

bool EmptyQuery(std::string_view query) { return httpserver::RawQueryPairs(query) == 0; }

}  // namespace tavrel::worker
