#include "worker/locks/lock_traces_query.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "base/ids.h"
#include "camid/camid.h"
#include "httpserver/query.h"

namespace tavrel::worker {
namespace {

// Seconds beyond any real time (year 300,000 and more) are held there, so
// the milliseconds cannot overflow.
constexpr int64_t kMostSeconds = 10'000'000'000'000;

std::optional<int64_t> Integer(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

TraceQuery ReadTraceQuery(std::string_view query) {
  TraceQuery q;
  q.filter.limit = kTraceListDefault;
  auto refuse = [&](std::string message) {
    q.error = std::move(message);
    return q;
  };
  const httpserver::QueryValues values = httpserver::ParseQuery(query);
  // A pair with a bad escape is left out by the parser: still refused.
  if (values.size() != httpserver::RawQueryPairs(query)) return refuse(kTraceQueryHelp);
  std::set<std::string> seen;
  for (const auto& [key, value] : values) {
    const bool known =
        key == "lock_id" || key == "did" || key == "from" || key == "to" || key == "label" || key == "limit";
    if (!known) return refuse(kTraceQueryHelp);
    if (!seen.insert(key).second) return refuse(key + " is repeated");
    if ((key == "lock_id" || key == "did") && value.empty()) continue;  // no filter
    if (key == "lock_id") {
      // Only a well-formed id reaches the store.
      if (!base::IsId(value, "lock_")) return refuse(kTraceQueryHelp);
      q.filter.lock_id = value;
    } else if (key == "did") {
      const auto [normal, ok] = camid::Normalize(value);
      if (!ok) return refuse(kTraceQueryHelp);
      q.filter.did = normal;
    } else if (key == "label") {
      if (value != "false_alarm") return refuse(kTraceQueryHelp);
      q.filter.wrong_only = true;
    } else {
      const auto n = Integer(value);
      if (!n) return refuse(kTraceQueryHelp);
      if (key == "limit") {
        if (*n < 1 || *n > kTraceListMost) return refuse(kTraceQueryHelp);
        q.filter.limit = *n;
      } else if (*n > 0) {
        const int64_t s = std::min(*n, kMostSeconds);
        if (key == "from") q.filter.from_ms = s * 1000;
        if (key == "to") q.filter.to_ms = s * 1000 + 999;
      }
    }
  }
  return q;
}

MetricsQuery ReadMetricsQuery(std::string_view query) {
  MetricsQuery q;
  const httpserver::QueryValues values = httpserver::ParseQuery(query);
  bool given = false;
  if (values.size() != httpserver::RawQueryPairs(query)) q.error = kMetricsQueryHelp;
  for (const auto& [key, value] : values) {
    const auto n = Integer(value);
    if (key != "days" || given || !n || *n < 1 || *n > kMetricsDaysMost) {
      q.error = kMetricsQueryHelp;
      break;
    }
    given = true;
    q.days = *n;
  }
  if (!q.error.empty()) q.days = kMetricsDaysDefault;
  return q;
}

}  // namespace tavrel::worker
