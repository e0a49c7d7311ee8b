// One line of the wizard's machine check or of the permission list, as the
// page receives it. The page keys its texts on id, state and reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavrel::host {

struct Check {
  std::string id = {};
  std::string state = {};                 // "ok", "warn", "fail" or "pending"
  std::string reason = {};                // left out when empty
  std::string value = {};                 // left out when empty
  int64_t number = 0;                     // left out when 0
  std::vector<std::string> actions = {};  // the fixes offered; left out when empty
};

json::Json CheckJson(const Check& c);
json::Json ChecksJson(const std::vector<Check>& checks);

}  // namespace tavrel::host
