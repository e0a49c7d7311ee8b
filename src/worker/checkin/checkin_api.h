// The check-ins API: the paged listing, one check-in with the rule runs it
// triggered, manual check-ins, edits and deletions, the review of pending
// check-ins (confirm, reject), the per-person daily summary with lateness,
// and the CSV export.
//
// Writes (create, edit, delete, confirm) hold the check-in lock from their
// first store write to the last day recomputation, and take no other lock
// meanwhile: names are sealed and points read before it, and publishing and
// the follow-ups of a new check-in run after it. Edits and deletions publish
// nothing. A write that fails part way is not rolled back.
//
// The export is built in memory for its length and holds at most
// kMaxExportRows rows; when more match, it refuses with 422 instead of
// answering a file that looks whole but is cut.
//
// Threads: the server's request tasks, many at once. Names never reach a
// log line or an error text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "checkin/point.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/checkins.h"
#include "worker/checkin/presence.h"
#include "worker/hub/routes.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

inline constexpr int64_t kMaxExportRows = 100'000;
inline constexpr int64_t kMaxPendingRows = 500;

struct CheckinApiOptions {
  Presence* presence = nullptr;     // outlives the routes; its store, clock, zone, state and viewers
  std::string zone_name = "Local";  // the configured zone's name, "Local" for the machine's own
  // The stored points in order; throws the store's failure.
  std::function<std::vector<checkin::Point>()> points = {};
  // One stored point; none when missing or unreadable.
  std::function<std::optional<checkin::Point>(const std::string& id)> point = {};
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery = {};
  std::function<std::string()> vision_why = {};
  // The person's display name; empty when unknown.
  std::function<std::string(const std::string& person_id)> person_name = {};
  int64_t max_export_rows = kMaxExportRows;
};

class CheckinApi {
 public:
  explicit CheckinApi(CheckinApiOptions options) : o_(std::move(options)) {}

  // The ten check-in routes.
  void BindRoutes(RouteBindings& b);

  void HandleCheckins(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCheckin(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCheckinCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCheckinUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCheckinDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePendingList(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePendingConfirm(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePendingReject(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCheckinSummary(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCheckinExport(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Person id -> staff number: the first staff group (by group id) whose
  // member information holds an external id that opens. Empty when the
  // member rows cannot be read.
  std::map<std::string, std::string> StaffIDs();
  // The person id (null when none) and label of a person key.
  std::pair<json::Json, std::string> PersonLabel(const std::string& person_key);

 private:
  store::Store& Store() const { return *o_.presence->options().store; }
  std::shared_ptr<gallery::Store> Gallery() const;
  // The members of a given group into ids (none for no group); answers the
  // gallery's refusal itself and gives false.
  bool GroupPeople(httpserver::ResponseWriter& w, const std::string& group,
                   std::optional<std::vector<std::string>>& ids);
  // The {id} check-in or pending check-in; answers 404 or 500 itself.
  std::optional<store::Checkin> CheckinParam(httpserver::ResponseWriter& w, const httpserver::Request& r);
  std::optional<store::PendingCheckin> PendingParam(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // The person's name from the gallery; answers the refusal itself.
  std::optional<std::string> CheckPerson(httpserver::ResponseWriter& w, const std::string& person_id);
  // Whether at_ms is above 0 and at most 60 s ahead; answers 422 itself.
  bool CheckAt(httpserver::ResponseWriter& w, int64_t at_ms);
  // A user's new check-in of the person (a fresh id, the name sealed, the
  // editor); the caller sets the rest.
  store::Checkin NewManual(const std::string& person_id, const std::string& name);
  // Writes c and moves presence as a user's check-in, then publishes it
  // with its follow-ups and answers 201; pending_id is deleted in the
  // same locked step when given.
  void WriteManual(httpserver::ResponseWriter& w, const store::Checkin& c, const checkin::Point& p,
                   const std::string& pending_id);
  // The CSV of the rows in the range in pieces (the header first), or none
  // when more than the cap match. Throws the store's or the writer's
  // failure.
  std::optional<std::vector<std::string>> ExportCSV(int64_t from_ms, int64_t to_ms,
                                                    const std::optional<std::vector<std::string>>& people);

  CheckinApiOptions o_;
};

}  // namespace tavrel::worker
