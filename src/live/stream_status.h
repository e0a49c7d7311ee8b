// The observable status of a camera stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_fwd.h"

namespace tavrel::live {

// A stream held off by its camera's gate is kReconnecting with last_error
// "paused: <why>"; there is no paused state.
enum class StreamState { kIdle, kConnecting, kOnline, kReconnecting };

// "idle", "connecting", "online", "reconnecting".
const char* StreamStateName(StreamState state);

struct StreamStatus {
  StreamState state = StreamState::kIdle;
  int retries = 0;     // failed reconnects since the connection was lost
  int reconnects = 0;  // successful reconnects since the last fresh dial
  std::string last_error;  // secrets and addresses removed
  int64_t since_ms = 0;    // when state last changed; 0 before the first change
  // Frames the frame hub never handed out because packets before them were
  // lost (the tap waited for the next keyframe); counted over the stream's
  // life.
  uint64_t dropped_frames = 0;

  bool operator==(const StreamStatus&) const = default;
};

// {"state", "retries", "reconnects", "last_error" (left out when empty),
// "since_ms", "dropped_frames" (left out when 0)}
json::Json ToJson(const StreamStatus& status);

}  // namespace tavrel::live
