// The exported log's filter: lines that may carry a secret are replaced.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::host {

// Each line (its line feed kept with it) whose lower-cased text holds
// "token", "password", "setup code:", "authorization", "cookie" or "secret"
// becomes "[line removed]\n"; other lines stay as they are. A last line
// without a line feed stays so unless removed.
std::string Redact(std::string_view log);

}  // namespace tavrel::host
