// The check-in configuration routes: check-in points (list, create, read,
// replace, delete; at most kMaxPoints), the check-in settings (read and
// partial update), and the member information of a person in a people
// group, set through the group member routes (PUT and DELETE
// /v1/groups/{gid}/members/{pid}).
//
// Names, external ids and consent texts never reach a log line or an error
// text; member fields are stored sealed, and a member write that would have
// to store them unsealed (no sealer can be made) stores nothing and answers
// 500.
//
// Threads: handlers run on the server's request tasks and take no lock of
// their own; the store and the gallery serialise their writes (a later
// replace of a point wins). Points are read from the store on every call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "checkin/point.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "worker/hub/routes.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class CheckinState;

inline constexpr int64_t kMaxPoints = 64;

struct CheckinRoutesOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  CheckinState* state = nullptr;  // outlives the routes
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery = {};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why = {};
  // Whether the camera's stored tracking settings hold a zone of that id.
  std::function<bool(const std::string& did, const std::string& zone_id)> tracking_zone = {};
  // Whether a raised hand can check in at the point, with the reason code
  // when not, and the detail object of a reason. Empty: only "gesture_off"
  // and "pose_model_missing".
  std::function<std::pair<bool, std::string>(const checkin::Point&)> gesture_available = {};
  std::function<json::OrderedJson(const std::string& reason)> gesture_detail = {};
};

class CheckinRoutes {
 public:
  explicit CheckinRoutes(CheckinRoutesOptions options) : o_(std::move(options)) {}

  // The seven point and settings routes and the two group member routes.
  void BindRoutes(RouteBindings& b);

  void HandlePoints(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePointCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePoint(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePointReplace(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePointDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSettings(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSettingsPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMemberAdd(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMemberRemove(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The stored points in creation order, normalised; rows whose definition
  // does not decode are skipped. Throws the listing's store failure.
  std::vector<checkin::Point> LoadPoints();
  // One stored point; none when missing, unreadable or undecodable.
  std::optional<checkin::Point> LoadPoint(const std::string& id);

 private:
  // The point as the API shows it, with its gesture availability.
  json::OrderedJson PointOut(const checkin::Point& p) const;
  // The {id} point; answers 404 itself when malformed or not loadable.
  std::optional<checkin::Point> PointParam(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // The checked point of a request; answers the refusal itself.
  std::optional<checkin::Point> FromRequest(httpserver::ResponseWriter& w, std::string id, int64_t created_ms,
                                            const checkin::PointInput& in);
  // The first refusal of the point against this hub, "" when none. Throws
  // the store's or the gallery's failure.
  std::string HubRefusal(const checkin::Point& p);
  bool IsCamera(const std::string& did);
  std::shared_ptr<gallery::Store> Gallery() const;

  CheckinRoutesOptions o_;
};

}  // namespace tavrel::worker
