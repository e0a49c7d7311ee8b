// The zone incidents API: the paged list of every zone's incidents or of
// one zone's, one incident, its acknowledgement, and the owner's CSV export
// of a time range.
//
// Who may call: the route table decides (the owner; a shared viewer with
// "alerts" for all but the export); each handler then shows a shared
// viewer only the incidents of a camera its grant shares. Threads: any
// request task; listing and export read the store only, reading one
// incident and acknowledging go through the watcher and its lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/zone.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "store/zones.h"
#include "zones/incident.h"

namespace tavrel::worker {

class GrantView;
class RouteBindings;
class ZoneWatcher;

// The longest acknowledgement note, in characters.
inline constexpr size_t kMaxAckNote = 500;
// Whether a note may be stored: valid UTF-8 of at most kMaxAckNote
// characters without NUL.
bool AckNoteAllowed(std::string_view note);
// The most incidents one export holds; a range with more is refused rather
// than cut short without notice.
inline constexpr int64_t kMaxExportIncidents = 100'000;

struct IncidentRoutesOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  base::Zone zone = {};  // the worker's time zone: local times and file names
  ZoneWatcher* watcher = nullptr;
  // The {rzid} of the path when the zone exists and the caller sees it on
  // any of its cameras; otherwise it has answered (404, 500) and gives none.
  std::function<std::optional<std::string>(httpserver::ResponseWriter&, const httpserver::Request&)> load_zone = {};
  // Rows per store read of the export (tests make it small).
  int64_t export_batch = 1'000;
};

// Whether the caller (view null: the owner) may see the incident: a shared
// viewer with "alerts" and one of the incident's cameras among cameras (the
// grant's, sorted).
bool IncidentVisible(const GrantView* view, const std::vector<std::string>& cameras, const zones::Incident& incident);

class IncidentRoutes {
 public:
  explicit IncidentRoutes(IncidentRoutesOptions options);

  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);

  void HandleIncidents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleZoneIncidents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleIncident(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleIncidentAck(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleIncidentExport(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  void List(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& path_zone);
  // The incident of the path's {iid} when the caller sees it; otherwise it
  // has answered 404 or 500.
  std::optional<zones::Incident> LoadIncident(httpserver::ResponseWriter& w, const httpserver::Request& r);

  IncidentRoutesOptions o_;
};

}  // namespace tavrel::worker
