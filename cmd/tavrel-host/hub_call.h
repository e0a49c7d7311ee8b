// The host's one way to reach the hub: a plain HTTP request over the admin
// socket of a data directory, with the host's error mapping.
//
// Each call makes its own connection; calls from many threads at once are
// fine. A hub that does not accept within 1 s, a server of another account,
// a dropped connection or the 120 s limit are all "not_running".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace tavrel::host {

// Sends method and path (with any query) with body as JSON when given, and
// returns the reply's JSON value (null for an empty success body). Throws
// ApiError: NotRunning(); the hub's own `code`, `message` and `retry_after`
// for a status of 300 or more ("http_<status>" when its body holds no code);
// and tavrel::Error when a success body does not decode (a body cut at
// 4 MiB never does).
json::Json HubCall(const std::filesystem::path& data_dir, std::string_view method, std::string_view path,
                   const std::optional<json::Json>& body = std::nullopt);

}  // namespace tavrel::host
