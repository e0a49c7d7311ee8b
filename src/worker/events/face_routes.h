// The face routes of an event: the faces of its tracks, each crop, and the
// owner's feedback (the event was wrong, or it shows a known person whose
// gallery then gets the chosen crops as samples and an enrolment job).
//
// Threads: handlers run on the server's request tasks and hold no lock;
// the store and the gallery serialise their own writes. Two feedbacks on
// one event at once each read the same earlier feedback; the last stored
// wins.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "worker/events/enrol_after_tags.h"
#include "worker/hub/routes.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

struct FaceRoutesOptions {
  store::Store* store = nullptr;
  std::filesystem::path data_dir{};  // the event pictures live under it
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why{};
  TagEnrolment* enrolment = nullptr;  // outlives the routes
};

class FaceRoutes {
 public:
  explicit FaceRoutes(FaceRoutesOptions options) : o_(std::move(options)) {}

  // GET /v1/events/{id}/faces, GET /v1/events/{id}/faces/{fid}/thumb,
  // POST /v1/events/{id}/feedback.
  void BindRoutes(RouteBindings& b);

  void HandleEventFaces(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEventFaceThumb(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEventFeedback(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  FaceRoutesOptions o_;
};

}  // namespace tavrel::worker
