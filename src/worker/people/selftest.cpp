#include "worker/people/selftest.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/json.h"
#include "base/round.h"
#include "camid/camid.h"
#include "httpserver/query.h"
#include "worker/people/people_settings.h"

namespace tavrel::worker {

namespace {

// Base-10 digits only, above 0, within int64.
std::optional<int64_t> PositiveMs(std::string_view text) {
  int64_t v = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SelfTestQuery> ParseSelfTestQuery(std::string_view query) {
  const httpserver::QueryValues pairs = httpserver::ParseQuery(query);
  // A pair that does not decode is left out by ParseQuery: refuse it here.
  if (pairs.size() != httpserver::RawQueryPairs(query)) return std::nullopt;
  std::set<std::string_view> keys;
  std::optional<std::string_view> did, since;
  for (const auto& [key, value] : pairs) {
    keys.insert(key);
    if (key == "did" && !did) did = value;
    if (key == "since_ms" && !since) since = value;
  }
  if (keys.size() != 2 || !did || !since || did->empty()) return std::nullopt;
  auto [normal, valid] = camid::Normalize(*did);
  const auto since_ms = PositiveMs(*since);
  if (!valid || !since_ms) return std::nullopt;
  return SelfTestQuery{.did = std::move(normal), .since_ms = *since_ms};
}

json::Json SelfTestReply(const std::vector<store::Event>& newest_first, const std::string& person_id, int64_t since_ms,
                         int64_t now_ms) {
  json::Json reply = {{"state", "waiting"}};
  for (const store::Event& e : newest_first) {
    if (e.kind.rfind("person", 0) != 0) continue;
    if (!e.open && e.end_ms < since_ms) continue;
    if (e.person_id == person_id) {
      reply = {{"state", "recognized"}, {"event_id", e.id}, {"confidence", json::Float32(base::RoundTo(e.confidence, 100.0))}};
      if (std::string by = IdentityBy(e.identity); !by.empty()) reply["by"] = std::move(by);
      return reply;
    }
    if (e.open && now_ms - std::max(e.start_ms, since_ms) < kSelfTestSettleMs) continue;
    reply = {{"state", "not_recognized"}, {"event_id", e.id}};
    if (!e.person_id.empty()) reply["other_person_id"] = e.person_id;
  }
  return reply;
}

}  // namespace tavrel::worker
