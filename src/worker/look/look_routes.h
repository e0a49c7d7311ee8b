// The look routes: GET /v1/people/look (the look status) and POST
// /v1/people/look/train (a training request). Owner-only.
//
// Threads: handlers run on request tasks and never wait for the look
// loop; a training request only marks the loop's one pending kick.
#pragma once

#include <functional>
#include <memory>

#include "base/json.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "worker/hub/routes.h"
#include "worker/look/look_service.h"

namespace tavrel::worker {

// The status without a service (no gallery key): off, no model.
json::OrderedJson LookStatus(LookService* look, ViewService* views);

// Makes the worker's look service: none when the gallery key cannot be
// read. Enables it when the people setting learn_look is on.
std::shared_ptr<LookService> OpenLook(LookOptions options);

class LookRoutes {
 public:
  LookRoutes(std::function<LookService*()> look, ViewService* views) : look_(std::move(look)), views_(views) {}

  void BindRoutes(RouteBindings& b);
  void HandleLook(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLookTrain(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::function<LookService*()> look_;
  ViewService* views_;
};

}  // namespace tavrel::worker
