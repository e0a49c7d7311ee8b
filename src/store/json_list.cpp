#include "store/json_list.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/error.h"
#include "base/json_scan.h"

namespace tavrel::store {

namespace {

// The list when text is one the writer makes of printable ASCII values:
// ["a","b"], no spaces, no escapes. Such text means exactly its bytes, so
// the parser, building a tree of it first, is not needed; anything else
// is left to it.
std::optional<std::vector<std::string>> PlainList(std::string_view text) {
  json::Scanner s(text);
  std::vector<std::string> out;
  try {
    s.Expect('[');
    if (!s.Take(']')) {
      do {
        out.emplace_back(s.Text());
      } while (s.Take(','));
      s.Expect(']');
    }
  } catch (const json::OtherForm&) {
    return std::nullopt;
  }
  if (!s.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> DecodeList(const std::string& text, std::string_view column) {
  // Most list columns hold the empty list; the parser is not needed for it.
  if (text == "[]") return {};
  if (auto plain = PlainList(text)) return std::move(*plain);
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_null()) return {};
    return j.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    throw Error("store: decode " + std::string(column) + ": " + e.what());
  }
}

std::optional<std::vector<std::string>> DecodeOptList(const std::string& text, std::string_view column) {
  if (text.empty()) return std::nullopt;
  return DecodeList(text, column);
}

std::string EncodeList(const std::vector<std::string>& list) {
  try {
    return nlohmann::json(list).dump();
  } catch (const nlohmann::json::exception& e) {
    // Only text that is not UTF-8 fails here; it is refused, never altered.
    throw Error("store: encode list: " + std::string(e.what()));
  }
}

std::string ValidList(std::string_view column) {
  std::string c(column);
  return "CASE WHEN json_valid(" + c + ") THEN " + c + " ELSE '[]' END";
}

namespace {

// A value of these characters stands in a list's JSON text as itself
// between quotes (EncodeList escapes none of them).
bool Plain(const std::string& v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
  });
}

}  // namespace

void AddAnyOf(Where& w, std::string_view column, const std::vector<std::string>& values) {
  if (values.empty()) return;
  std::string condition;
  // Parsing every row's list is most of a filtered scan; a plain value
  // missing from the text cannot be an element, so instr() passes over
  // most rows first. json_each still decides for the rest.
  const bool plain = std::all_of(values.begin(), values.end(), Plain);
  if (plain) {
    condition = "(";
    for (size_t i = 0; i < values.size(); ++i) {
      condition += (i == 0 ? "instr(" : " OR instr(") + std::string(column) + ", ?) > 0";
      w.values.emplace_back("\"" + values[i] + "\"");
    }
    condition += ") AND ";
  }
  w.conditions.push_back(condition + "EXISTS (SELECT 1 FROM json_each(" + ValidList(column) + ") WHERE value IN (" +
                         Placeholders(values.size()) + "))");
  for (const auto& v : values) w.values.emplace_back(v);
}

}  // namespace tavrel::store
