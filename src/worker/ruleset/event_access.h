// What routes about one event's pictures and video check first: the event
// of the path, and (viewer_entry.h) whether the caller may watch that
// camera's recordings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/events.h"
#include "store/store.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::worker {

// Whether id is prefix, "_" and 16 lower-case hex digits: the form of the
// ids the hub generates (evt_, lock_, per_, ...).
bool GeneratedID(std::string_view prefix, std::string_view id);
// GeneratedID("evt", id).
inline bool ValidEventID(std::string_view id) { return GeneratedID("evt", id); }

// The event of the path's {id} ("evt_" and 16 lower-case hex digits);
// answers 404 "no such event" or a 500 of "events" and gives none.
std::optional<store::Event> LoadEvent(httpserver::ResponseWriter& w, const httpserver::Request& r, store::Store& s);

}  // namespace tavrel::worker
