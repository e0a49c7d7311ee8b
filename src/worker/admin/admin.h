// The hub's administration: the status route (GET /v1/status), the
// owner's rename and factory reset (PATCH /v1/worker, POST /v1/reset), and
// the rows only the admin socket has: setup code, cloud announce switch,
// reset levels, the admin journal, recording pause, system events, Mi Home
// session import, the share grants and their deny-list, and the profiler.
//
// It owns no state of its own beyond its options: every answer is read
// from the store, the data directory or the hub's parts, which come in
// AdminOptions as functions. Everything given must outlive the service.
//
// Threads: any; it holds no lock. The hub's functions it calls take their
// own locks and must not call back into the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/handler.h"
#include "worker/reset.h"

namespace tavrel::store {
class Store;
struct StoredGrant;
}  // namespace tavrel::store
namespace tavrel::live {
class Stream;
struct SlotStart;
}  // namespace tavrel::live
namespace tavrel::provider {
class Provider;
}

namespace tavrel::worker {

struct Config;
class RouteBindings;
class TaskGroup;

struct AdminOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  const Config* config = nullptr;  // the data directory, the announce default, the HD warm hold
  std::string worker_id;
  std::string key_fingerprint;        // the hub identity's, shown with a setup code
  int pair_port = 0;                  // the pairing listener's
  int64_t started_ms = 0;             // the status's uptime counts from here
  std::function<std::string()> name;  // the hub's display name
  // The admin journal and the stored system events; failures only logged.
  std::function<void(std::string_view action, std::string_view level, std::string_view via,
                     std::vector<std::string> detail)>
      journal;
  std::function<void(std::string_view kind, std::string_view did, std::string_view detail)> system_event;

  // Cameras: the Mi Home provider (a session keeper when it can import
  // one), whether a camera is online, a refresh on a task of the run.
  std::function<provider::Provider*()> mihome;
  std::function<bool(const std::string& camera_id)> online;
  std::function<void()> refresh_cameras_later;
  // Brings analysis and recording in line with the cameras.
  std::function<void()> sync_analysis;
  // Live view: the shared streams by key "did|ip|level|quality", the live
  // session count, the engine's recent slot starts.
  std::function<std::vector<std::pair<std::string, std::shared_ptr<live::Stream>>>()> streams;
  std::function<size_t()> live_sessions;
  std::function<std::vector<live::SlotStart>()> slot_starts;
  // Whether a relay host runs and is connected to the cloud.
  std::function<bool()> relay_online;
  // Whether the owner registered an account key.
  std::function<bool()> account_key;
  // Share grants: a stored grant's object, and closing its viewers.
  std::function<json::Json(const store::StoredGrant& grant)> grant_json;
  std::function<void(const std::string& grant_id)> close_shared;
  // Upkeep: CPU over the last minute, the update offer, connectivity.
  std::function<std::optional<double>()> cpu_percent;
  std::function<json::Json()> update_offer;
  std::function<json::OrderedJson()> connectivity;
  // Resets: a level now (as the hub's Reset), and the factory reset the
  // owner asked for (marked, then carried out when Run ends).
  std::function<ResetResult(const ResetRequest& request, std::string_view via)> reset;
  std::function<void(std::string_view via)> factory_reset;
  // Recognition: the status's analysis block; unset: analysis unavailable.
  std::function<json::Json()> analysis_status = {};
};

class Admin {
 public:
  explicit Admin(AdminOptions options);

  // The meta "announce" ("on"/"off"), else the serve setting.
  bool AnnounceEnabled();

  // Binds its rows to b by route key: the API listener's, and the admin
  // socket's own. It must outlive the tables.
  void BindRoutes(RouteBindings& b);
  void BindAdminRoutes(RouteBindings& b);

  void HandleStatus(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRename(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleReset(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAdminPair(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAdminCloud(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAdminCloudPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAdminReset(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAdminJournal(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAdminEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void SetRecordingPaused(httpserver::ResponseWriter& w, httpserver::Request& r, bool paused);
  void HandleAdminSession(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAdminGrants(httpserver::ResponseWriter& w, httpserver::Request& r);
  void SetGrantBlocked(httpserver::ResponseWriter& w, httpserver::Request& r, bool block);

 private:
  // The status's live object: sessions, stream starts, streams held warm.
  json::Json LiveStatus(int64_t hd_warm_hold_s);
  json::Json AdminGrantJson(const store::StoredGrant& grant);

  AdminOptions opts_;
  store::Store& store_;
  base::Clock& clock_;
  const Config& cfg_;
};

}  // namespace tavrel::worker
