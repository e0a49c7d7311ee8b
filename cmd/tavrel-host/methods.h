// The fixed table of Host methods the page may call by name, with each
// method's arguments decoded strictly from the page's JSON list.
//
// Threading: CallMethod runs the method on the calling thread (one of the
// bridge's workers, never the main loop).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrel::host {

class Host;

// A page message's argument list longer than this is refused whole.
inline constexpr size_t kMaxArgsBytes = 64 * 1024;

// The names of the table, in its order.
std::vector<std::string> MethodNames();
bool KnownMethod(std::string_view name);

// Runs the method `name` with args_json (a JSON list of its arguments) and
// returns its result as JSON (null for a method that returns nothing).
// Throws ApiError "invalid_request" without running anything for an unknown
// name, arguments that are not a list of the method's count and types, an
// object with members the method does not take, or args_json past
// kMaxArgsBytes; otherwise whatever the method throws.
json::Json CallMethod(Host& host, std::string_view name, std::string_view args_json);

}  // namespace tavrel::host
