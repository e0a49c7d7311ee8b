// The events API: the paged list of displayed events, their per-bucket
// summary, one event, pinning, deletion with members, pictures and clips,
// and the event picture in its stored and two reduced sizes.
//
// Threads: handlers run on the server's request tasks, any number at once;
// the service holds no state or lock of its own (the store serialises its
// writes). The hooks are called on those tasks and must be thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/review.h"
#include "store/store.h"
#include "worker/hub/routes.h"

namespace tavrel::worker {

class GrantView;

struct EventsOptions {
  store::Store* store = nullptr;
  std::filesystem::path data_dir = {};  // where the "events/" pictures lie
  // A displayed event's JSON for the viewer (null: the owner).
  std::function<json::Json(const GrantView* view, const store::Review& r)> review_json = {};
  // Appends the owner's review_json as its compact text to out, for the
  // list's pages; unset: review_json's object is written.
  std::function<void(std::string& out, const store::Review& r)> review_text = {};
  // Display names for the owner's action list; unset or empty: none.
  std::function<std::string(const std::string& did)> camera_name = {};
  std::function<std::string(const std::string& person_id)> person_name = {};
  // Removes the event's clips while recording runs; unset: no recording.
  std::function<void(const std::string& event_id)> delete_clips = {};
};

class Events {
 public:
  // Largest stored picture served: far above any snapshot the engine
  // writes (1920 px at quality 82), so only a damaged or planted file hits it.
  static constexpr size_t kMaxPictureBytes = 16 << 20;

  explicit Events(EventsOptions options);

  // Binds the events rows to b by route key; the service must outlive it.
  void BindRoutes(RouteBindings& b);

  void HandleList(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSummary(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePatch(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  EventsOptions opts_;
  store::Store& store_;
};

}  // namespace tavrel::worker
