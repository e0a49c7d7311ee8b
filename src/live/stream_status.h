// The observable status of a camera stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace tavrel::live {

struct StreamStatus {
  // "idle", "connecting", "online" or "reconnecting" (a stream held off by
  // its camera's gate is "reconnecting" with last_error "paused: <why>").
  std::string state;
  int retries = 0;     // failed reconnects since the connection was lost
  int reconnects = 0;  // successful reconnects since the last fresh dial
  std::string last_error;  // secrets and addresses removed
  int64_t since_ms = 0;    // when state last changed; 0 before the first change

  bool operator==(const StreamStatus&) const = default;
};

// {"state", "retries", "reconnects", "last_error" (left out when empty), "since_ms"}
json::Json ToJson(const StreamStatus& status);

}  // namespace tavrel::live
