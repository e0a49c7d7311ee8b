// URL query text in the form encoding ("a=1&b=x+y&b=%2F").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::httpserver {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// The key/value pairs of a query in their order. A pair whose key or value
// holds a bad percent escape is left out; "+" reads as a blank.
QueryValues ParseQuery(std::string_view query);

// The non-empty pairs of the query text, whether or not they decode: a
// reader that must refuse a pair ParseQuery left out compares the counts.
size_t RawQueryPairs(std::string_view query);

// The standard form encoding: pairs sorted by key (stable for one key), keys
// and values escaped except for letters, digits and "-_.~", blanks as "+".
std::string EncodeQuery(const QueryValues& values);

// Every byte but letters, digits and "-_.~" as %XX: safe as a URL path
// segment and as an RFC 8187 value (filename*=UTF-8''...).
std::string PercentEncode(std::string_view text);

// The whole text as a decimal integer in [lowest, highest]; no "+", blank,
// fraction or exponent, and an overflow is refused.
std::optional<int64_t> QueryDecimal(std::string_view text, int64_t lowest, int64_t highest);

// A query's values by key, for readers that refuse what they do not know.
using QueryPicks = std::map<std::string, std::string, std::less<>>;

// The values by key; none when a key is not one of keys or is given more
// than once.
std::optional<QueryPicks> PickQuery(const QueryValues& query, std::span<const std::string_view> keys);
std::optional<QueryPicks> PickQuery(const QueryValues& query, std::initializer_list<std::string_view> keys);
// The value of key; empty when absent.
std::string QueryValue(const QueryPicks& picks, std::string_view key);
// An optional decimal: true with none when absent or empty, true with the
// value when the whole text is a decimal in [lowest, highest], else false.
bool OptionalQueryDecimal(const QueryPicks& picks, std::string_view key, int64_t lowest, int64_t highest,
                          std::optional<int64_t>& out);

// Decodes %XX escapes (and "+" as a blank when form is set). Nothing on a
// bad escape.
bool Unescape(std::string_view text, bool form, std::string& out);

}  // namespace tavrel::httpserver
