// The training-frame routes of an event: the harvested frames of its
// people, and the picture of one frame.
//
// Threads: handlers run on the server's request tasks and hold no lock.
// The frames route starts (or joins) the event's harvest and waits for it
// until the request ends; a request that goes away leaves it running.
#pragma once

#include "httpserver/request.h"
#include "httpserver/response.h"
#include "worker/harvest/harvester.h"
#include "worker/hub/routes.h"
#include "worker/people/event_people.h"

namespace tavrel::worker {

inline constexpr int kMinThumbWidth = 32;
inline constexpr int kMaxThumbWidth = 1280;
inline constexpr int kFrameThumbQuality = 85;
inline constexpr const char* kThumbCache = "private, max-age=86400";

class HarvestRoutes {
 public:
  HarvestRoutes(PeopleContext context, Harvester* harvester) : c_(std::move(context)), harvester_(harvester) {}

  // GET /v1/events/{id}/people/frames, GET /v1/events/{id}/people/frames/{fid}/thumb.
  void BindRoutes(RouteBindings& b);

  void HandleFrames(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleFrameThumb(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  PeopleContext c_;
  Harvester* harvester_;
};

}  // namespace tavrel::worker
