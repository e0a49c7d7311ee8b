#include "worker/shares/view_log_query.h"

#include <charconv>
#include <set>

#include "camid/camid.h"
#include "httpserver/query.h"

namespace tavrel::worker {
namespace {

constexpr std::string_view kUnknownParameter = "unknown or repeated query parameter";
constexpr std::string_view kMalformedFilter = "grant_id or did is malformed";
constexpr std::string_view kBadLimit = "limit must be 1 to 200";
constexpr std::string_view kBadCursor = "cursor is not a cursor of this listing";

// All of text as a decimal 64-bit integer (a leading "-" allowed), with
// overflow refused.
std::optional<int64_t> Decimal(std::string_view text) {
  int64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ValidGrantId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Already in canonical form: normalising keeps it as it is.
bool CanonicalCamera(std::string_view did) {
  auto [canonical, valid] = camid::Normalize(did);
  return valid && canonical == did;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> ParseViewLogCursor(std::string_view cursor) {
  const size_t dot = cursor.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == cursor.size()) return std::nullopt;
  auto start_ms = Decimal(cursor.substr(0, dot));
  auto id = Decimal(cursor.substr(dot + 1));
  if (!start_ms || !id || *start_ms < 0 || *id <= 0) return std::nullopt;
  return std::make_pair(*start_ms, *id);
}

std::string ViewLogCursor(const store::ViewEntry& row) {
  return std::to_string(row.start_ms) + "." + std::to_string(row.id);
}

ViewLogQuery ReadViewLogQuery(std::string_view query) {
  ViewLogQuery q;
  q.filter.limit = kViewLogDefaultLimit;
  const httpserver::QueryValues values = httpserver::ParseQuery(query);
  // The parser leaves out a pair with a bad escape; it still counts here,
  // so a mangled repeat cannot slip past as nothing.
  if (values.size() != httpserver::RawQueryPairs(query)) return {q.filter, std::string(kUnknownParameter)};
  std::set<std::string> seen;
  std::optional<std::string> grant_id, did, limit, cursor;
  for (const auto& [key, value] : values) {
    std::optional<std::string>* slot = key == "grant_id" ? &grant_id
                                       : key == "did"    ? &did
                                       : key == "limit"  ? &limit
                                       : key == "cursor" ? &cursor
                                                         : nullptr;
    if (slot == nullptr || !seen.insert(key).second) return {q.filter, std::string(kUnknownParameter)};
    *slot = value;
  }
  if ((grant_id && !grant_id->empty() && !ValidGrantId(*grant_id)) || (did && !did->empty() && !CanonicalCamera(*did))) {
    return {q.filter, std::string(kMalformedFilter)};
  }
  if (limit) {
    auto n = Decimal(*limit);
    if (!n || *n < 1 || *n > kViewLogMaxLimit) return {q.filter, std::string(kBadLimit)};
    q.filter.limit = *n;
  }
  if (cursor) {
    auto c = ParseViewLogCursor(*cursor);
    if (!c) return {q.filter, std::string(kBadCursor)};
    q.filter.cursor_ms = c->first;
    q.filter.cursor_id = c->second;
  }
  q.filter.grant_id = grant_id.value_or("");
  q.filter.did = did.value_or("");
  return q;
}

}  // namespace tavrel::worker
