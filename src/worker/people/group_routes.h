// The groups routes: list, create (staff or custom), show, update (name,
// alerts-as-known and the extras) and delete (never the family group; its
// last-group members move to the family group).
//
// Threads: handlers run on the server's request tasks and hold no lock;
// the gallery and the store serialise their own writes. Multi-step
// requests are not transactions: each completed step stays when a later
// one fails.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "worker/hub/routes.h"

namespace tavrel::gallery {
class Store;
struct Group;
}  // namespace tavrel::gallery

namespace tavrel::worker {

class CheckinState;

struct GroupRoutesOptions {
  store::Store* store = nullptr;
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery = {};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why = {};
  CheckinState* checkin = nullptr;  // outlives the routes
};

class GroupRoutes {
 public:
  explicit GroupRoutes(GroupRoutesOptions options) : o_(std::move(options)) {}

  // GET and POST /v1/groups; GET, PUT and DELETE /v1/groups/{gid}.
  void BindRoutes(RouteBindings& b);

  void HandleGroups(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGroupCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGroup(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGroupUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGroupDelete(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<gallery::Store> Gallery() const;
  void Fail(httpserver::ResponseWriter& w, const std::exception& e) const;
  // The group view: the group, its extras, members and member information.
  // Throws the gallery's failure to read the members.
  json::Json View(gallery::Store& g, const gallery::Group& group);

  GroupRoutesOptions o_;
};

}  // namespace tavrel::worker
