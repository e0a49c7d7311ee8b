#include "live/stream_status.h"

namespace tavrel::live {

json::Json ToJson(const StreamStatus& s) {
  json::Json j = {{"state", s.state.empty() ? "idle" : s.state}, {"retries", s.retries}, {"reconnects", s.reconnects}};
  if (!s.last_error.empty()) j["last_error"] = s.last_error;
  j["since_ms"] = s.since_ms;
  return j;
}

}  // namespace tavrel::live
