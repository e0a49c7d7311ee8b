// What the guided control routes read from outside (the session id of the
// path, the target body) and their shared log line. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/log.h"

namespace tavrel::httpserver {
class Request;
class ResponseWriter;
}  // namespace tavrel::httpserver

namespace tavrel::worker {

// Event streams one session keeps open at most; each holds a request task.
inline constexpr size_t kGuidedStreams = 8;

// Matches ^gse_[0-9a-f]{16}$.
bool GuidedIdOK(std::string_view id);

// The track_id of a target body (an object holding only track_id, an
// unsigned 64-bit integer); 0 when absent. Throws json::DecodeError for an
// unknown member or a wrong type.
uint64_t ReadGuidedTarget(const json::Json& body);

struct GuidedSession;
class Guided;
// The start of trust and finish: a body that is empty or the empty object
// (else answered as the shared decoder does), then g.GuidedOf.
std::shared_ptr<GuidedSession> GuidedOfEmptyBody(Guided& g, httpserver::ResponseWriter& w,
                                                 const httpserver::Request& r);
// An info line of s with session_id, then a viewer's grant_id, then extra.
void LogGuidedCall(std::string_view message, const GuidedSession& s, const httpserver::Request& r,
                   std::vector<log::Attr> extra);

}  // namespace tavrel::worker
