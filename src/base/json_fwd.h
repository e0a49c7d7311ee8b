// The JSON value type without the JSON library: for headers that only pass
// values along (include base/json.h where they are built or read).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tavrel::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace tavrel::json
