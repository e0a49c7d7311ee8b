// The people routes of an event: the sheet of its people and the crop of
// one person's body.
//
// Threads: handlers run on the server's request tasks and hold no lock;
// they read the store, the gallery's names and picture files and write
// nothing.
#pragma once

#include "httpserver/request.h"
#include "httpserver/response.h"
#include "worker/hub/routes.h"
#include "worker/people/event_people.h"

namespace tavrel::worker {

// The widths the body route scales to.
inline constexpr int kMinBodyWidth = 32;
inline constexpr int kMaxBodyWidth = 1280;
// JPEG quality of body crops as served.
inline constexpr int kBodyQuality = 85;

class EventPeopleRoutes {
 public:
  explicit EventPeopleRoutes(PeopleContext context) : c_(std::move(context)) {}

  // GET /v1/events/{id}/people, GET /v1/events/{id}/people/{tid}/body.
  void BindRoutes(RouteBindings& b);

  void HandleEventPeople(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEventPersonBody(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  PeopleContext c_;
};

}  // namespace tavrel::worker
