#include "httpserver/query.h"

#include <algorithm>
#include <charconv>

namespace tavrel::httpserver {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Escape(std::string_view text, std::string& out, bool form = true) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out += char(c);
    } else if (c == ' ' && form) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

bool Unescape(std::string_view text, bool form, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    values.emplace_back(std::move(key), std::move(value));
  }
  return values;
}

size_t RawQueryPairs(std::string_view query) {
  size_t n = 0;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    if (amp != 0) ++n;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return n;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  Escape(text, out, false);
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  QueryValues sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : sorted) {
    if (!out.empty()) out += '&';
    Escape(key, out);
    out += '=';
    Escape(value, out);
  }
  return out;
}

std::optional<int64_t> QueryDecimal(std::string_view text, int64_t lowest, int64_t highest) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || at != end || v < lowest || v > highest) return std::nullopt;
  return v;
}

std::optional<QueryPicks> PickQuery(const QueryValues& query, std::span<const std::string_view> keys) {
  QueryPicks out;
  for (const auto& [k, v] : query) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end() || !out.emplace(k, v).second) return std::nullopt;
  }
  return out;
}

std::optional<QueryPicks> PickQuery(const QueryValues& query, std::initializer_list<std::string_view> keys) {
  return PickQuery(query, std::span(keys.begin(), keys.size()));
}

std::string QueryValue(const QueryPicks& picks, std::string_view key) {
  const auto it = picks.find(key);
  return it == picks.end() ? std::string() : it->second;
}

bool OptionalQueryDecimal(const QueryPicks& picks, std::string_view key, int64_t lowest, int64_t highest,
                          std::optional<int64_t>& out) {
  const std::string text = QueryValue(picks, key);
  out.reset();
  if (text.empty()) return true;
  out = QueryDecimal(text, lowest, highest);
  return out.has_value();
}

}  // namespace tavrel::httpserver
