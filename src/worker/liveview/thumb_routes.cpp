// GET /v1/events/{id}/thumb: an event's snapshot shrunk for the app's lists.
#include "analysis/pictures.h"
#include "httpserver/reply.h"
#include "worker/liveview/live_view.h"
#include "worker/liveview/thumbs.h"
#include "worker/media/picture_reply.h"
#include "worker/ruleset/event_access.h"

namespace tavrel::worker {
namespace {

const char* const kNoThumb = "no such thumbnail";

}  // namespace

void LiveView::HandleEventThumb(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Who may call comes before what the request asks.
  if (!PlaybackAllowed(w, r)) return;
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
  auto event = LoadEvent(w, r, store_);
  if (!event || !MayViewPlayback(w, r, event->did)) return;
  auto source = analysis::SnapshotPath(opts_.data_dir, event->snapshot);
  auto cache = analysis::SnapshotPath(opts_.data_dir, analysis::ThumbPathOf(event->snapshot, size));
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
