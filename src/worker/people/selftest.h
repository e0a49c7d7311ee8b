// The self-test of a person: after walking in front of a camera, whether
// the hub's events of that camera recognised them. The query's did is
// outside input the route table's camera check does not see (it looks at
// paths only), so it is normalised and checked against a viewer's share
// before any event is read, and events are listed with bound parameters.
//
// Pure functions; the route is SampleRoutes::HandleSelfTest. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "store/events.h"

namespace tavrel::worker {

// Events from this long before since_ms are looked at: a track that began
// just before the test started still counts.
inline constexpr int64_t kSelfTestLookBackMs = 600'000;
// At most this many of the camera's events, newest first.
inline constexpr int64_t kSelfTestEvents = 50;
// An open track younger than this is still being decided.
inline constexpr int64_t kSelfTestSettleMs = 4'000;

struct SelfTestQuery {
  std::string did{};  // normalised
  int64_t since_ms = 0;
};

// Exactly the keys did and since_ms (each may repeat; the first value
// counts), a did that camid::Normalize accepts and a since_ms of base-10
// digits from 1 to 2^63-1. None otherwise, also when a pair does not
// decode. Never throws: a parser of outside bytes.
std::optional<SelfTestQuery> ParseSelfTestQuery(std::string_view query);

// The reply over the camera's events, newest first: {"state": "waiting"},
// "recognized" with event_id, confidence and by (when the identity names
// one), or "not_recognized" with the oldest unrecognising event and its
// other_person_id (when it names someone).
json::Json SelfTestReply(const std::vector<store::Event>& newest_first, const std::string& person_id, int64_t since_ms,
                         int64_t now_ms);

}  // namespace tavrel::worker
