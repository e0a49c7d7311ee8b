#include "worker/events/event_query.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/encoding.h"
#include "base/flags.h"
#include "camid/camid.h"
#include "httpserver/query.h"
#include "worker/ruleset/event_access.h"

namespace tavrel::worker {
namespace {

constexpr std::array<std::string_view, 16> kEventKinds = {
    "person_any",   "person_known",   "person_unknown",   "vehicle",      "animal",         "lock_moved",
    "lock_removed", "lock_touched",   "lock_approaching", "zone_entered", "lock_loitering", "lock_occluded",
    "camera_moved", "camera_offline", "smoke_alarm",      "co_alarm"};

using httpserver::QueryDecimal;

// A camera id given in its normal form: a did with the default provider's
// prefix names the same camera but is refused, so one camera has one text.
bool NormalDid(const std::string& did) {
  auto [normal, valid] = camid::Normalize(did);
  return valid && normal == did;
}

bool EventKind(std::string_view k) { return std::find(kEventKinds.begin(), kEventKinds.end(), k) != kEventKinds.end(); }

bool LockID(std::string_view id) { return GeneratedID("lock", id); }

}  // namespace

bool List(std::string_view value, const std::function<bool(std::string_view)>& check, std::vector<std::string>& items) {
  items.clear();
  if (value.empty()) return true;
  if (static_cast<size_t>(std::count(value.begin(), value.end(), ',')) >= kMaxListItems) return false;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = value.substr(0, comma);
    if (!check(item)) return false;
    items.emplace_back(item);
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

std::string Cursor(int64_t start_ms, std::string_view id) {
  const std::string text = std::to_string(start_ms) + "." + std::string(id);
  return base::Base64UrlEncode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::optional<std::pair<int64_t, std::string>> ParseCursor(std::string_view text) {
  if (text.size() > kMaxCursorChars) return std::nullopt;
  const auto bytes = base::Base64UrlDecode(text);
  if (!bytes) return std::nullopt;
  const std::string_view plain(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const size_t dot = plain.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ms = plain.substr(0, dot), id = plain.substr(dot + 1);
  // A sign is no part of "0 or more".
  if (ms.empty() || ms[0] < '0' || ms[0] > '9') return std::nullopt;
  const auto start = QueryDecimal(ms, 0, INT64_MAX);
  if (!start || !ValidEventID(id)) return std::nullopt;
  return std::pair{*start, std::string(id)};
}

std::string CheckListQuery(const httpserver::QueryValues& query, ListQuery& out) {
  auto picked = httpserver::PickQuery(query, {"kind", "kinds", "did", "person_id", "people", "groups", "lock_id",
                                                "from", "to", "from_ms", "to_ms", "limit", "before", "cursor",
                                                "pinned"});
  if (!picked) return "unknown or repeated query parameter";
  httpserver::QueryPicks& q = *picked;
  for (auto [a, b] : {std::pair{"kind", "kinds"}, std::pair{"person_id", "people"}, std::pair{"from", "from_ms"},
                      std::pair{"to", "to_ms"}, std::pair{"before", "cursor"}}) {
    if (q.contains(a) && q.contains(b)) return std::string(a) + " and " + b + " are the same filter";
  }
  // The value of the first name, or of the second when the first is absent
  // or empty.
  auto either = [&q](std::string_view first, std::string_view second) -> std::string {
    auto it = q.find(first);
    if (it != q.end() && !it->second.empty()) return it->second;
    it = q.find(second);
    return it == q.end() ? std::string() : it->second;
  };
  auto value = [&q](std::string_view key) -> std::string {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
  };
  store::ReviewFilter& f = out.filter;
  if (!List(either("kinds", "kind"), EventKind, f.kinds)) return "kinds are event kinds";
  const std::string did = value("did");
  if (!did.empty() && !NormalDid(did)) return "did is malformed";
  out.did_given = !did.empty();
  f.cameras.clear();
  if (out.did_given) f.cameras.push_back(did);
  auto person = [](std::string_view id) { return ValidGalleryID("per", id); };
  if (!List(either("people", "person_id"), person, f.people)) return "people are person ids";
  auto group = [](std::string_view id) { return ValidGalleryID("grp", id); };
  if (!List(value("groups"), group, f.groups)) return "groups are group ids";
  out.names_needed = !f.people.empty() || !f.groups.empty();
  f.label = value("lock_id");
  if (!f.label.empty() && !LockID(f.label)) return "lock_id is malformed";

  // Seconds are bounded before they are multiplied, so neither bound can
  // overflow: kMaxTimeS * 1000 + 999 is far below 2^63.
  f.from_ms = 0;
  if (const std::string ms = value("from_ms"), s = value("from"); !ms.empty() || !s.empty()) {
    const auto v = !ms.empty() ? QueryDecimal(ms, 0, kMaxTimeMs) : QueryDecimal(s, 0, kMaxTimeS);
    if (!v) return "from_ms is Unix milliseconds (from: seconds)";
    f.from_ms = !ms.empty() ? *v : *v * 1000;
  }
  f.to_ms = 0;
  if (const std::string ms = value("to_ms"), s = value("to"); !ms.empty() || !s.empty()) {
    const auto v = !ms.empty() ? QueryDecimal(ms, 0, kMaxTimeMs) : QueryDecimal(s, 0, kMaxTimeS);
    if (!v) return "to_ms is Unix milliseconds (to: seconds)";
    // The whole last second is included; 0 stays "no bound".
    f.to_ms = !ms.empty() ? *v : (*v > 0 ? *v * 1000 + 999 : 0);
  }
  f.limit = 50;
  if (const std::string limit = value("limit"); !limit.empty()) {
    const auto v = QueryDecimal(limit, 1, 200);
    if (!v) return "limit must be 1 to 200";
    f.limit = *v;
  }
  f.pinned.reset();
  if (const std::string pinned = value("pinned"); !pinned.empty()) {
    bool flag = false;
    if (!base::ParseBool(pinned, flag)) return "pinned must be true or false";
    f.pinned = flag;
  }
  f.before_ms = 0;
  f.before_id.clear();
  if (const std::string cursor = either("cursor", "before"); !cursor.empty()) {
    auto at = ParseCursor(cursor);
    if (!at) return "cursor is not a cursor of this listing";
    f.before_ms = at->first;
    f.before_id = std::move(at->second);
  }
  return {};
}

std::string CheckSummaryQuery(const httpserver::QueryValues& query, SummaryQuery& out) {
  auto picked = httpserver::PickQuery(query, {"did", "from_ms", "to_ms", "bucket"});
  if (!picked) return "unknown or repeated query parameter";
  httpserver::QueryPicks& q = *picked;
  out.bucket_s = 300;
  if (auto it = q.find("bucket"); it != q.end() && !it->second.empty()) {
    const auto v = QueryDecimal(it->second, 60, 86400);
    if (!v) return "bucket is 60 to 86400 seconds";
    out.bucket_s = *v;
  }
  const char* const kRange = "from_ms and to_ms are Unix milliseconds, at most 2000 buckets";
  const auto from = q.contains("from_ms") ? QueryDecimal(q["from_ms"], 0, kMaxTimeMs) : std::nullopt;
  const auto to = q.contains("to_ms") ? QueryDecimal(q["to_ms"], 0, kMaxTimeMs) : std::nullopt;
  if (!from || !to) return kRange;
  out.from_ms = from.value();
  out.to_ms = to.value();
  if (out.to_ms < out.from_ms || (out.to_ms - out.from_ms) / (out.bucket_s * 1000) > kMaxSummaryBuckets) return kRange;
  out.did = q.contains("did") ? q["did"] : std::string();
  if (!out.did.empty() && !NormalDid(out.did)) return "did is malformed";
  return {};
}

}  // namespace tavrel::worker
