#include "store/json_list.h"

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavrel::store {

std::vector<std::string> DecodeList(const std::string& text, std::string_view column) {
  // Most list columns hold the empty list; the parser is not needed for it.
  if (text == "[]") return {};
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

void AddAnyOf(Where& w, std::string_view column, const std::vector<std::string>& values) {
  if (values.empty()) return;
  w.conditions.push_back("EXISTS (SELECT 1 FROM json_each(" + ValidList(column) + ") WHERE value IN (" +
                         Placeholders(values.size()) + "))");
  for (const auto& v : values) w.values.emplace_back(v);
}

}  // namespace tavrel::store
