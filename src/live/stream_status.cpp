#include "live/stream_status.h"

#include "base/json.h"

namespace tavrel::live {

const char* StreamStateName(StreamState state) {
  switch (state) {
    case StreamState::kIdle: return "idle";
    case StreamState::kConnecting: return "connecting";
    case StreamState::kOnline: return "online";
    case StreamState::kReconnecting: return "reconnecting";
  }
  return "idle";
}

json::Json ToJson(const StreamStatus& s) {
  json::Json j = {{"state", StreamStateName(s.state)}, {"retries", s.retries}, {"reconnects", s.reconnects}};
  if (!s.last_error.empty()) j["last_error"] = s.last_error;
  j["since_ms"] = s.since_ms;
  if (s.dropped_frames > 0) j["dropped_frames"] = s.dropped_frames;
  return j;
}

}  // namespace tavrel::live
