// The people routes: list, create (with consent and groups), show, rename,
// delete (with the person's check-ins kept anonymised or deleted), the
// enrolment profile and the export archive.
//
// Names, external ids, pictures and vectors never reach a log line or an
// error text: logs carry ids and counts, internal errors "internal error".
//
// Threads: handlers run on the server's request tasks, any number at once,
// and hold no lock; the gallery and the store serialise their own writes.
// Create and delete are sequences of separate writes, not transactions.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "worker/hub/routes.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class CheckinState;

struct PeopleRoutesOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  // The export's temporary archive is made under it (owner-only, unlinked
  // before the reply starts).
  std::filesystem::path data_dir = {};
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery = {};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why = {};
  CheckinState* checkin = nullptr;  // outlives the routes
  // A person's current name, empty when gone; none: the gallery's.
  std::function<std::string(const std::string& person_id)> person_name = {};
  // Adds views, missing_views and coverage to a person's detail or profile
  // (the view service's WithViews); none: nothing is added.
  std::function<void(const std::string& person_id, json::Json& view)> with_views = {};
  // After a person is deleted: drops what caches hold of them; none: nothing.
  std::function<void(const std::string& person_id)> forgotten = {};
};

class PeopleRoutes {
 public:
  explicit PeopleRoutes(PeopleRoutesOptions options) : o_(std::move(options)) {}

  // GET and POST /v1/people; GET, PATCH and DELETE /v1/people/{pid};
  // GET /v1/people/{pid}/profile and /v1/people/{pid}/export.
  void BindRoutes(RouteBindings& b);

  void HandlePeople(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePersonCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePerson(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePersonRename(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Unlinks the person from the hub's tables and forgets their check-ins
  // first (both may be repeated), then deletes them in the gallery: a step
  // that fails leaves the person in the gallery, so a retry finishes.
  void HandlePersonDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePersonProfile(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePersonExport(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // The open gallery; throws gallery's kErrClosed when there is none.
  std::shared_ptr<gallery::Store> Gallery() const;
  void Fail(httpserver::ResponseWriter& w, std::string_view noun, const std::exception& e) const;

  PeopleRoutesOptions o_;
};

}  // namespace tavrel::worker
