// The restricted-zone API: listing, reading, creating, replacing and
// deleting zones, switching a zone's state by hand, the presets, and the
// reply object of a zone with its live status; and the zone half of what
// notifications need (rule state actions, acknowledgements, open alerts),
// all through the watcher it owns.
//
// Who may call: the route table decides (the owner; a shared viewer through
// the "alerts" and "settings" route sets); each handler then applies the
// zone's visibility and the shared viewer's change limits. Threads: any
// request task; the watcher serialises what it keeps, the store itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/zone.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "store/zones.h"
#include "worker/ruleset/incidents.h"
#include "worker/zones/incident_routes.h"
#include "worker/zones/opened_zones.h"
#include "worker/zones/zone_watcher.h"
#include "zones/restricted_zone.h"

namespace tavrel::rules {
class Secrets;
}

namespace tavrel::worker {

class GrantView;
class RouteBindings;

struct ZoneServiceOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  base::Zone zone = {};  // the worker's time zone
  std::function<const rules::Secrets&()> secrets = {};
  std::function<EventHub*()> hub = {};
  // The id of the camera's open camera-offline event, empty when none;
  // takes the offline watch's own lock.
  std::function<std::string(const std::string& did)> offline = {};
  // Whether the analysis runs its camera manager.
  std::function<bool()> analysis_runs = {};
  // Whether the people gallery has the group (false without a gallery).
  std::function<bool(std::string_view group_id)> has_group = {};
  // Tells the analysis the animal classes automations need (after a zone
  // changed).
  std::function<void()> apply_animals = {};
  // What the watcher's alerts need (executor, recipients, pictures).
  ZoneAlertsOptions alerts = {};
  // The group ids of a person from the gallery; none without one.
  std::function<std::optional<std::vector<std::string>>(const std::string& person_id)> groups_of = {};
};

class ZoneService final : public ZoneHalf {
 public:
  // The longest a manual switch may be set for ahead.
  static constexpr int64_t kMaxSwitchMs = 604'800'000;

  explicit ZoneService(ZoneServiceOptions options);
  ZoneService(const ZoneService&) = delete;
  ZoneService& operator=(const ZoneService&) = delete;

  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);
  ZoneWatcher& watcher() { return watcher_; }

  void HandleZones(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleZone(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleZonePresets(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleZoneCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleZoneReplace(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleZoneDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleZoneState(httpserver::ResponseWriter& w, httpserver::Request& r);

  // ZoneHalf. A rule state action's switch (the notify side's JSON form);
  // throws store::kErrNotFound for a zone the watcher does not have.
  void SetZoneOverride(const std::string& zone_id, const json::Json& override) override;
  void AckIncident(const std::string& id, const json::Json& by, const std::string& note) override;
  void AddZoneAlerts(json::Json& items) override;

  // Watch statuses already worked out in one request, by did "|" zone id.
  using WatchMemo = std::map<std::string, std::string>;
  // The zone's reply object for the requester (view null: the owner).
  json::Json ZoneJSON(const store::StoredZone& row, const GrantView* view, const zones::ZoneDef& def,
                      WatchMemo* memo = nullptr);
  // "offline", "disabled", "zone_missing", "watched" or "no_analysis".
  std::string ZoneWatch(const zones::Binding& binding);

 private:
  // The members of ZoneJSON that the row and the moment decide: id,
  // created_at and status.
  json::Json ZoneLiveJSON(const store::StoredZone& row, const GrantView* view, const zones::ZoneDef& def,
                          WatchMemo* memo);
  struct Loaded {
    store::StoredZone row;
    zones::ZoneDef def;
  };
  std::optional<Loaded> LoadZone(httpserver::ResponseWriter& w, const httpserver::Request& r, bool all_cameras);
  void ZoneFail(httpserver::ResponseWriter& w, const std::exception& e);
  const rules::Secrets* Secrets() const;
  // The sealer of stored definitions; throws when there is none, so a
  // definition is never stored with its secrets in the clear.
  const rules::Secrets& Sealer() const;
  void Changed(const std::string& zone_id);

  ZoneServiceOptions opts_;
  store::Store& store_;
  base::Clock& clock_;
  ZoneWatcher watcher_;
  IncidentRoutes incidents_;
  // The list's zones, opened again only when their stored text changes.
  OpenedZones opened_;
};

// The open-alert items of alerting, unacknowledged zone incidents, newest
// first, at most kOpenZoneAlerts; rows that do not decode are left out and
// a store error gives none.
inline constexpr int64_t kOpenZoneAlerts = 50;
json::Json ZoneAlertItems(store::Store& store, int64_t now_ms);

}  // namespace tavrel::worker
