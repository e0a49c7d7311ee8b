#include "worker/zones/incident_query.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/encoding.h"
#include "base/json.h"
#include "worker/events/event_query.h"
#include "zones/incident.h"
#include "zones/restricted_zone.h"

namespace tavrel::worker {
namespace {

using httpserver::QueryDecimal;
using httpserver::QueryPicks;
using httpserver::QueryValue;

constexpr char kUnknown[] = "unknown or repeated query parameter";

// The allowed keys of the scope; none when a key is not among them or is
// given twice.
std::optional<QueryPicks> Collect(const httpserver::QueryValues& query, const IncidentScope& scope) {
  std::vector<std::string_view> keys = {"from_ms", "to_ms", "kind"};
  if (!scope.as_export) keys.insert(keys.end(), {"state", "limit", "cursor"});
  if (scope.path_zone.empty()) keys.push_back("zone_id");
  return httpserver::PickQuery(query, keys);
}

// Absent or empty: none; otherwise Unix milliseconds up to kMaxTimeMs, or
// false.
bool Millis(const QueryPicks& q, std::string_view key, std::optional<int64_t>& out) {
  return httpserver::OptionalQueryDecimal(q, key, 0, kMaxTimeMs, out);
}

bool State(std::string_view s) { return s == zones::kAlerting || s == zones::kAcknowledged || s == zones::kEnded; }

}  // namespace

std::string IncidentCursor(std::string_view id, int64_t start_ms) {
  const std::string text = json::Dump(json::Json{{"s", start_ms}, {"i", std::string(id)}});
  return base::Base64UrlEncode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::optional<std::pair<int64_t, std::string>> ParseIncidentCursor(std::string_view text) {
  if (text.size() > kMaxCursorChars) return std::nullopt;
  const auto bytes = base::Base64UrlDecode(text);
  if (!bytes) return std::nullopt;
  try {
    const json::Json v = json::Parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!v.is_object() || v.size() != 2 || !v.contains("s") || !v.contains("i")) return std::nullopt;
    const json::Json& s = v["s"];
    const json::Json& i = v["i"];
    if (!s.is_number_integer() || !i.is_string()) return std::nullopt;
    // A start past int64 reads as unsigned and is refused with the negative.
    if (s.is_number_unsigned() ? s.get<uint64_t>() > uint64_t(INT64_MAX) : s.get<int64_t>() < 0) return std::nullopt;
    const std::string& id = i.get_ref<const std::string&>();
    if (!zones::ValidIncidentID(id)) return std::nullopt;
    return std::pair{s.get<int64_t>(), id};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string CheckIncidentQuery(const httpserver::QueryValues& query, const IncidentScope& scope,
                               store::IncidentFilter& out) {
  const auto picked = Collect(query, scope);
  if (!picked) return kUnknown;
  const QueryPicks& q = *picked;
  out = store::IncidentFilter{};

  if (scope.as_export) {
    // The same range rule as the check-ins export.
    if (std::string refused = CheckinRange(q, scope.now_ms, kExportSpanMs, out.from_ms, out.to_ms); !refused.empty()) {
      return refused;
    }
    out.oldest_first = true;
  } else {
    std::optional<int64_t> from, to;
    if (!Millis(q, "from_ms", from) || !Millis(q, "to_ms", to) || (from && to && *to < *from)) {
      return "from_ms and to_ms are milliseconds, from_ms not after to_ms";
    }
    out.from_ms = from.value_or(0);
    out.to_ms = to.value_or(kIncidentsUntil);
  }

  out.zone_id = scope.path_zone.empty() ? QueryValue(q, "zone_id") : scope.path_zone;
  if (!out.zone_id.empty() && !zones::ValidZoneID(out.zone_id)) return "zone_id is malformed";
  out.kind = QueryValue(q, "kind");
  if (!out.kind.empty() && out.kind != zones::kIntrusion && out.kind != zones::kUnwatched) {
    return "kind is intrusion or unwatched";
  }
  if (scope.as_export) return {};

  if (!List(QueryValue(q, "state"), State, out.states)) return "state is alerting, acknowledged or ended";
  out.limit = kIncidentPage;
  if (const std::string limit = QueryValue(q, "limit"); !limit.empty()) {
    const auto v = QueryDecimal(limit, 1, kMaxIncidentPage);
    if (!v) return "limit must be 1 to 200";
    out.limit = *v;
  }
  if (const std::string cursor = QueryValue(q, "cursor"); !cursor.empty()) {
    auto at = ParseIncidentCursor(cursor);
    if (!at) return "cursor is not valid";
    out.cursor_ms = at->first;
    out.cursor_id = std::move(at->second);
  }
  return {};
}

}  // namespace tavrel::worker
