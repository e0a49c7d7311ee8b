// Members of the JSON answers this package reads from outside: absent or
// null members read as empty, a member of another type is refused with
// json::DecodeError ("mihome: <key> is not ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavrel::provider::mihome {

// The whole text as one JSON object.
json::Json ParseObject(std::string_view text, std::string_view what);
std::string OptText(const json::Json& obj, std::string_view key);
int64_t OptInt(const json::Json& obj, std::string_view key);
bool OptFlag(const json::Json& obj, std::string_view key);
// The list under key; an empty one when absent.
const json::Json& OptList(const json::Json& obj, std::string_view key);
// v itself, refused unless it is an object.
const json::Json& AsObject(const json::Json& v);

}  // namespace tavrel::provider::mihome
