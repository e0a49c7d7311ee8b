// GET /v1/checkins/status: the presence of every member a check-in point
// watches (or of one people group), as the presence records hold it; a
// person without a record, or whose absence began before today, shows
// absent since the start of today.
//
// Threads: the server's request tasks; the check-in lock is held only while
// the records are read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkin/point.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "worker/checkin/presence.h"
#include "worker/hub/routes.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

struct CheckinStatusOptions {
  Presence* presence = nullptr;  // outlives this; its clock, zone and state
  // The stored points in order; throws the store's failure.
  std::function<std::vector<checkin::Point>()> points = {};
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery = {};
  std::function<std::string()> vision_why = {};
};

class CheckinStatus {
 public:
  explicit CheckinStatus(CheckinStatusOptions options) : o_(std::move(options)) {}

  void BindRoutes(RouteBindings& b);
  void HandleStatus(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  CheckinStatusOptions o_;
};

}  // namespace tavrel::worker
