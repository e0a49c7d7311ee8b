// GET /v1/events/{id}/thumb: an event's snapshot shrunk for the app's lists.
#include <regex>

#include "httpserver/reply.h"
#include "store/events.h"
#include "worker/picture_reply.h"
#include "worker/thumbs.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

const char* const kNoThumb = "no such thumbnail";

// The event of the path's {id}; answers 404 "no such event" or 500 and
// gives none.
std::optional<store::Event> LoadEvent(httpserver::ResponseWriter& w, const httpserver::Request& r, store::Store& s) {
  static const std::regex kEventId("evt_[0-9a-f]{16}");
  const std::string id = r.PathValue("id");
  if (!std::regex_match(id, kEventId)) {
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

}  // namespace

bool MayViewPlayback(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& did) {
  const Caller* viewer = ViewerOf(r);
  if (viewer == nullptr) return true;
  if (!viewer->view || !viewer->view->Has("playback")) {
    httpserver::WriteError(w, 403, "forbidden", "this share does not include playback");
    return false;
  }
  if (std::find(viewer->cameras.begin(), viewer->cameras.end(), did) == viewer->cameras.end()) {
    httpserver::WriteError(w, 404, "not_found", "no such camera");
    return false;
  }
  return true;
}


void Worker::HandleEventThumb(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto query = StrictQuery(r.query);
  int sizes = 0, versions = 0;
  std::string given;
  for (const auto& [k, v] : query) {
    if (k == "size") {
      ++sizes;
      given = v;
    } else if (k == "v") {
      ++versions;
    } else {
      sizes = 2;
    }
  }
  if (sizes > 1 || versions > 1) return httpserver::WriteError(w, 422, "invalid_request", "only size=s|m and v");
  const std::string size = given.empty() ? std::string("m") : given;
  if (size != "s" && size != "m") return httpserver::WriteError(w, 422, "invalid_request", "size is s or m");
  auto event = LoadEvent(w, r, *store_);
  if (!event || !MayViewPlayback(w, r, event->did)) return;
  auto source = SnapshotPath(cfg_.data_dir, event->snapshot);
  auto cache = SnapshotPath(cfg_.data_dir, ThumbPathOf(event->snapshot, size));
  if (!source || !cache) return httpserver::WriteError(w, 404, "not_found", kNoThumb);
  base::Bytes jpeg;
  try {
    jpeg = Thumb(*source, *cache, size == "s" ? kThumbSmall : kThumbMedium);
  } catch (const std::exception&) {
    return httpserver::WriteError(w, 404, "not_found", kNoThumb);
  }
  WriteJPEG(w, jpeg);
}

}  // namespace tavrel::worker
