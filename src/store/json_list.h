// List-valued columns: JSON arrays of strings, "[]" when empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace tavrel::store {

// The list in text; a JSON null reads as an empty list. Anything else that
// is not an array of strings throws "store: decode <column>: ...".
std::vector<std::string> DecodeList(const std::string& text, std::string_view column);
// Like DecodeList, but empty text reads as no list at all.
std::optional<std::vector<std::string>> DecodeOptList(const std::string& text, std::string_view column);
// Throws "store: encode list: ..." for an element that is not UTF-8.
std::string EncodeList(const std::vector<std::string>& list);

// The SQL text of a list column that reads as "[]" when it is not valid
// JSON, so that json_each over it never fails: "CASE WHEN json_valid(c)
// THEN c ELSE '[]' END".
std::string ValidList(std::string_view column);

// Adds the condition that the list column holds any of values as a whole
// element (no character of a value is a pattern); nothing when values is
// empty.
void AddAnyOf(Where& w, std::string_view column, const std::vector<std::string>& values);

}  // namespace tavrel::store
