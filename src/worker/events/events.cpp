#include "worker/events/events.h"

#include "analysis/event_json.h"
#include "analysis/pictures.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "httpserver/reply.h"
#include "store/events.h"
#include "store/recording.h"
#include "worker/events/event_query.h"
#include "worker/liveview/thumbs.h"
#include "worker/media/picture_reply.h"
#include "worker/ruleset/event_access.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

const char* const kNoSnapshot = "no such snapshot";
const char* const kNoEvents = "this share does not include events";
// About an item's text with a clip and a lock: a page's room is made once.
constexpr size_t kItemTextBytes = 1024;

// The viewer's grant view when a share viewer calls; null for the owner.
const GrantView* ViewOf(const Request& r) {
  const Caller* viewer = ViewerOf(r);
  return viewer == nullptr ? nullptr : viewer->view.get();
}

// Narrows cameras (empty: every camera, or the one asked) to the viewer's.
void NarrowToViewer(const Caller& viewer, std::vector<std::string>& cameras) {
  if (cameras.empty()) {
    cameras = viewer.cameras;
  } else if (std::find(viewer.cameras.begin(), viewer.cameras.end(), cameras.front()) == viewer.cameras.end()) {
    cameras.clear();
  }
}

}  // namespace

Events::Events(EventsOptions options) : opts_(std::move(options)), store_(*opts_.store) {}

void Events::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/events", this, &Events::HandleList);
  b.Bind("GET", "/v1/events/summary", this, &Events::HandleSummary);
  b.Bind("GET", "/v1/events/{id}", this, &Events::HandleGet);
  b.Bind("PATCH", "/v1/events/{id}", this, &Events::HandlePatch);
  b.Bind("DELETE", "/v1/events/{id}", this, &Events::HandleDelete);
  b.Bind("GET", "/v1/events/{id}/snapshot", this, &Events::HandleSnapshot);
}

void Events::HandleList(ResponseWriter& w, Request& r) {
  // Who may call comes before what the request asks.
  if (!PlaybackAllowed(w, r, kNoEvents)) return;
  ListQuery q;
  if (std::string why = CheckListQuery(StrictQuery(r.query), q); !why.empty()) {
    return httpserver::WriteError(w, 422, "invalid_request", why);
  }
  store::ReviewFilter& f = q.filter;
  const Caller* viewer = ViewerOf(r);
  if (viewer != nullptr) {
    NarrowToViewer(*viewer, f.cameras);
    // An empty camera list means every camera to the store: a viewer left
    // with none sees nothing, without asking.
    if (f.cameras.empty()) return httpserver::WriteJson(w, 200, {{"items", json::Json::array()}, {"next", nullptr}});
    if (q.names_needed && !viewer->view->Has("names")) {
      return httpserver::WriteError(w, 403, "forbidden", "this share does not include names");
    }
  }
  const int64_t limit = f.limit;
  f.limit = limit + 1;
  std::vector<store::Review> rows;
  try {
    rows = store::ListReview(store_, f);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "events", e);
  }
  json::Json next = nullptr;
  if (static_cast<int64_t>(rows.size()) > limit) {
    rows.resize(static_cast<size_t>(limit));
    next = Cursor(rows.back().event.start_ms, rows.back().event.id);
  }
  if (viewer == nullptr && opts_.review_text) {
    // What the object below would write, each item written as text
    // straight into the page.
    std::string text;
    text.reserve(kItemTextBytes * (rows.size() + 1));
    text += "{\"items\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) text += ',';
      opts_.review_text(text, rows[i]);
    }
    text += "],\"next\":";
    json::AppendDump(text, next);
    text += '}';
    return httpserver::WriteJsonText(w, 200, std::move(text));
  }
  const GrantView* view = viewer == nullptr ? nullptr : viewer->view.get();
  json::Json items = json::Json::array();
  for (const auto& row : rows) items.push_back(opts_.review_json(view, row));
  httpserver::WriteJson(w, 200, {{"items", std::move(items)}, {"next", std::move(next)}});
}

void Events::HandleSummary(ResponseWriter& w, Request& r) {
  if (!PlaybackAllowed(w, r, kNoEvents)) return;
  SummaryQuery q;
  if (std::string why = CheckSummaryQuery(StrictQuery(r.query), q); !why.empty()) {
    return httpserver::WriteError(w, 422, "invalid_request", why);
  }
  json::Json reply = {
      {"bucket", q.bucket_s}, {"from_ms", q.from_ms}, {"to_ms", q.to_ms}, {"buckets", json::Json::array()}};
  std::vector<std::string> cameras;
  if (!q.did.empty()) cameras.push_back(q.did);
  if (const Caller* viewer = ViewerOf(r)) {
    NarrowToViewer(*viewer, cameras);
    if (cameras.empty()) return httpserver::WriteJson(w, 200, reply);
  }
  std::vector<store::SummaryRow> rows;
  try {
    rows = store::Summary(store_, cameras, q.from_ms, q.to_ms, q.bucket_s * 1000);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "summary", e);
  }
  json::Json& buckets = reply["buckets"];
  for (const auto& row : rows) {
    if (buckets.empty() || buckets.back()["start_ms"].get<int64_t>() != row.bucket_ms) {
      buckets.push_back({{"start_ms", row.bucket_ms}, {"total", 0}, {"counts", json::Json::object()}});
    }
    json::Json& b = buckets.back();
    b["counts"][row.kind] = b["counts"].value(row.kind, int64_t{0}) + row.count;
    b["total"] = b["total"].get<int64_t>() + row.count;
  }
  httpserver::WriteJson(w, 200, reply);
}

void Events::HandleGet(ResponseWriter& w, Request& r) {
  auto event = LoadEvent(w, r, store_);
  if (!event || !MayViewPlayback(w, r, event->did)) return;
  const GrantView* view = ViewOf(r);
  json::Json reply;
  try {
    const store::Review review = store::ReviewOf(store_, event->id);
    reply = opts_.review_json(view, review);
    if (view == nullptr && ViewerOf(r) == nullptr) {
      const std::vector<store::ActionRun> runs = store::ActionRuns(store_, event->id);
      reply["actions"] = analysis::EventJSON(review.event, &runs, opts_.camera_name, opts_.person_name)["actions"];
    }
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "events", e);
  }
  httpserver::WriteJson(w, 200, reply);
}

void Events::HandlePatch(ResponseWriter& w, Request& r) {
  std::optional<bool> pinned;
  const bool decoded = httpserver::Decode(w, r, [&](const json::Json& body) {
    json::ObjectReader reader(body);
    pinned = reader.Optional<bool>("pinned");
    reader.Finish();
  });
  if (!decoded) return;
  if (!pinned) return httpserver::WriteError(w, 422, "invalid_request", "pinned is required");
  auto event = LoadEvent(w, r, store_);
  if (!event) return;
  json::Json reply;
  try {
    store::SetEventPinned(store_, event->id, *pinned);
    // The event's clips are kept as long as the event is.
    store::SetClipsPinned(store_, event->id, *pinned);
    reply = opts_.review_json(nullptr, store::ReviewOf(store_, event->id));
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "events", e);
  }
  httpserver::WriteJson(w, 200, reply);
}

void Events::HandleDelete(ResponseWriter& w, Request& r) {
  auto event = LoadEvent(w, r, store_);
  if (!event) return;
  // Members first, so that a failure below never leaves merged rows
  // pointing at a displayed event that is gone; their failures are passed
  // over (the clean-up takes what is left).
  try {
    for (const auto& member : store::Members(store_, event->id)) {
      if (member.id == event->id) continue;
      try {
        analysis::RemovePictures(opts_.data_dir, store::DeleteEvent(store_, member.id));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  if (opts_.delete_clips) opts_.delete_clips(event->id);
  std::string snapshot;
  try {
    snapshot = store::DeleteEvent(store_, event->id);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "events", e);
  }
  analysis::RemovePictures(opts_.data_dir, snapshot);
  w.WriteHeader(204);
}

void Events::HandleSnapshot(ResponseWriter& w, Request& r) {
  if (!PlaybackAllowed(w, r)) return;
  const auto width = IntParam(StrictQuery(r.query), "w", 0, 16, 3840);
  if (!width) return httpserver::WriteError(w, 422, "invalid_request", "w is 16 to 3840");
  auto event = LoadEvent(w, r, store_);
  if (!event || !MayViewPlayback(w, r, event->did)) return;
  const auto source = analysis::SnapshotPath(opts_.data_dir, event->snapshot);
  if (!source) return httpserver::WriteError(w, 404, "not_found", kNoSnapshot);
  if (*width > 0 && *width <= kThumbMedium) {
    const bool small = *width <= kThumbSmall;
    const auto cache =
        analysis::SnapshotPath(opts_.data_dir, analysis::ThumbPathOf(event->snapshot, small ? "s" : "m"));
    if (cache) {
      try {
        return WriteJPEG(w, Thumb(*source, *cache, small ? kThumbSmall : kThumbMedium));
      } catch (const std::exception&) {
        // No copy can be made (too large, not decodable): the stored
        // picture is served as it is.
      }
    }
  }
  std::optional<std::string> jpeg;
  try {
    jpeg = base::ReadInside(opts_.data_dir, event->snapshot, kMaxPictureBytes);
  } catch (const std::exception&) {
  }
  if (!jpeg) return httpserver::WriteError(w, 404, "not_found", kNoSnapshot);
  WriteJPEG(w, base::Bytes(jpeg->begin(), jpeg->end()));
}

}  // namespace tavrel::worker
