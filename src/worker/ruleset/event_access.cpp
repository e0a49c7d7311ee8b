#include "worker/ruleset/event_access.h"

#include <algorithm>

#include "httpserver/reply.h"
#include "worker/hub/routes.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {

bool GeneratedID(std::string_view prefix, std::string_view id) {
  if (id.size() != prefix.size() + 17 || id.substr(0, prefix.size()) != prefix || id[prefix.size()] != '_')
    return false;
  return std::all_of(id.end() - 16, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<store::Event> LoadEvent(httpserver::ResponseWriter& w, const httpserver::Request& r, store::Store& s) {
  const std::string id = r.PathValue("id");
  if (!ValidEventID(id)) {
    httpserver::WriteError(w, 404, "not_found", "no such event");
    return std::nullopt;
  }
  try {
    return store::GetEvent(s, id);
  } catch (const std::exception& e) {
    if (IsSentinel(e, store::kErrNotFound)) {
      httpserver::WriteError(w, 404, "not_found", "no such event");
    } else {
      httpserver::InternalError(w, "events", e);
    }
    return std::nullopt;
  }
}

bool PlaybackAllowed(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view refusal) {
  const Caller* viewer = ViewerOf(r);
  if (viewer == nullptr || (viewer->view && viewer->view->Has("playback"))) return true;
  httpserver::WriteError(w, 403, "forbidden", std::string(refusal));
  return false;
}

bool MayViewPlayback(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& did) {
  return PlaybackAllowed(w, r) && MayViewCamera(w, r, did);
}

bool MayViewCamera(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& did) {
  const Caller* viewer = ViewerOf(r);
  if (viewer == nullptr ||
      std::find(viewer->cameras.begin(), viewer->cameras.end(), did) != viewer->cameras.end()) {
    return true;
  }
  httpserver::WriteError(w, 404, "not_found", "no such camera");
  return false;
}

}  // namespace tavrel::worker
