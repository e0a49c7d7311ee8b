// The hub's cameras: the providers in their fixed order (Mi Home, then
// RTSP/ONVIF), provider accounts and sign-in, cameras entered by hand, the
// camera list and its settings, one shared stream per camera, address,
// level and quality, the stream levels and their probes, the capabilities
// probe, and the offline watch. It binds the camera, provider, account and
// Xiaomi routes (BindRoutes); the admin channel's probe route is
// HandleCameraProbe.
//
// It owns the providers, its tables and their locks, and the two drains of
// its queues (stream status changes, stream probes), which run as tasks of
// the hub's group. What it needs of the rest of the hub comes in
// CamerasOptions; everything given must outlive the service. Other
// features take it as CameraAccess.
//
// Threads: any. Locks: the cameras lock (online flags and the stream
// table) only reads or swaps entries, never closes, dials or waits while
// held, and is never held with the stream probe's lock (the probe's gate
// is taken before it); the capability lock and the offline lock guard
// their maps alone. A provider's list lock is held from its list read to
// the store's write of it (and over a removal or sign-out), so an older
// list never lands over a camera added or removed meanwhile; it is taken
// before the cameras lock. No other lock of the service is held while it
// calls a hook of CamerasOptions, a provider or a stream.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "httpserver/handler.h"
#include "worker/cameras/camera_access.h"
#include "worker/cameras/saved_probe.h"
#include "worker/cameras/stream_probes.h"
#include "worker/hub/bucket.h"
#include "worker/hub/drain_task.h"
#include "worker/hub/neighbours.h"

namespace tavrel::provider {
class Manual;
class StreamProber;
struct ProbeReport;
}  // namespace tavrel::provider
namespace tavrel::provider::rtsp {
class Provider;
}
namespace tavrel::store {
class Store;
struct Event;
}  // namespace tavrel::store

namespace tavrel::worker {

struct Config;
class Periodic;
class RouteBindings;
class TaskGroup;

// The "connection" member of a camera update: each field optional; an
// absent member and an empty text mean different things.
struct ConnectionPatch {
  std::optional<std::string> url, sd_url, username, password;
};

struct CamerasOptions {
  store::Store* store = nullptr;  // camera rows, manual cameras, saved probes, events
  base::Clock* clock = nullptr;
  // The data directory, session file, provider factories for tests, the
  // public-address switch, the HD warm hold and whether streams are probed.
  const Config* config = nullptr;
  TaskGroup* tasks = nullptr;    // drains, lock events, requests' stop
  Periodic* periodic = nullptr;  // the refresh, offline and probe rounds
  // The state hub and the features built elsewhere; replaced before the
  // run, so asked at each use.
  std::function<std::shared_ptr<Neighbours>()> neighbours;
  // Records a system event ("camera.online"); a failure is only logged.
  std::function<void(std::string_view kind, std::string_view did, std::string_view detail)> system_event;
  // Brings analysis and recording in line with the enabled cameras; it
  // calls back ScheduleStreamProbes.
  std::function<void()> sync_analysis;
  // Restarts the camera's recording after its stream levels changed.
  std::function<void(const std::string& did)> restart_recording;
  // Refreshes the camera list on a task of the run, after a sign-in.
  std::function<void()> refresh_later;
  // Hands an event object to viewers (the event tee); may throw.
  std::function<void(const json::Json& event)> publish_event;
  // The camera's activity now ("motion" or "idle"); empty when it has none.
  std::function<std::string(const std::string& did)> activity;
  // Per camera, its locks armed now (switch and schedule); none: the
  // stored switches.
  std::function<std::map<std::string, int64_t, std::less<>>()> armed_locks = {};
};

class Cameras final : public CameraAccess {
 public:
  // Makes the providers and restores the Mi Home sign-in (a failure is
  // only logged).
  explicit Cameras(CamerasOptions options);
  ~Cameras() override;
  Cameras(const Cameras&) = delete;
  Cameras& operator=(const Cameras&) = delete;

  // The run's rounds: the camera refresh and the offline watch at once,
  // the probes' drain once the run has settled, the status drain now.
  void Start();
  // No drain starts after this; first in the hub's close.
  void CloseDrains();
  // Takes every shared stream out of the table and closes it.
  void CloseStreams();
  // Lets the providers go; last, once nothing streams.
  void CloseProviders();

  void BindRoutes(RouteBindings& b);
  // POST /admin/v1/cameras/{did}/probe; served by the admin channel.
  void HandleCameraProbe(httpserver::ResponseWriter& w, httpserver::Request& r);

  // --- Providers (providers.cpp) ---
  provider::Provider* ProviderOf(std::string_view camera_id) const override;
  // The Mi Home provider (or the test's stand-in).
  provider::Provider& MiHome() { return *mih_; }
  // Whether the provider lists the capability word.
  static bool Has(provider::Provider& p, std::string_view capability);
  // Signs the provider out and forgets its cameras; throws the provider's
  // or the store's error (when SignOut fails nothing is forgotten).
  void SignOut(provider::Provider& p);
  // Drops the streams, online flags and live state of the cameras the
  // predicate accepts; closes the streams after releasing the lock.
  void ForgetCameras(const CameraPredicate& accept);

  // --- Streams (streams.cpp) ---
  std::shared_ptr<live::Stream> Source(std::string_view camera_id, std::string_view quality) override;
  // The relay host's Stream hook: re-checks that the camera is enabled
  // (camera_not_found otherwise) before handing out its stream.
  std::shared_ptr<live::Stream> HostStream(std::string_view quality, const provider::Camera& camera);
  std::vector<provider::Camera> EnabledCameras() override;
  std::shared_ptr<live::Stream> RunningStream(const std::string& camera_id) override;
  // Whether the camera's provider offers numbered quality levels.
  bool Levels(std::string_view camera_id) const;
  // Removes and closes every stream of the camera.
  void DropStreams(const std::string& camera_id);
  // The combined status of the camera's streams: reconnecting before
  // connecting before online before idle, more reconnects first among
  // equals; an idle camera that never changed shows no last error.
  live::StreamStatus CameraStream(const std::string& camera_id) override;
  // The last online flag a provider list gave the camera.
  bool Online(const std::string& camera_id);
  // The same, none when no provider list has named the camera yet.
  std::optional<bool> OnlineRecord(const std::string& camera_id);
  // Ids offered by stream status changes, at most 64 waiting; the status
  // drain empties it.
  base::BoundedQueue<std::string>& StreamDirty() { return *stream_dirty_; }
  // The shared streams by key "did|ip|level|quality", in key order.
  std::vector<std::pair<std::string, std::shared_ptr<live::Stream>>> StreamTable();
  size_t StreamCount();

  // --- Stream levels and probes (stream_levels.cpp) ---
  // The level to open for a quality and the label of its stream: the
  // owner's fixed level, else the stored probe's, else the quality itself.
  Level ResolveLevel(provider::Provider& p, std::string_view quality, const store::Camera& row);
  // The stored probe, read once and cached; none when absent or unreadable.
  std::optional<StoredProbe> StreamProbeOf(const std::string& did);
  // Stores and caches; throws the store's error.
  void SaveStreamProbe(const std::string& did, const StoredProbe& probe);
  std::optional<provider::StreamCaps> StreamCapsOf(const std::string& did);
  // Queues probes of the enabled, reachable cameras whose probe is stale.
  void ScheduleStreamProbes();
  // Remembers the firmware each camera of a provider list reports.
  void NoteFirmware(const std::vector<provider::Camera>& cameras);
  // Why the camera's stored probe is stale, or empty when fresh.
  std::string StaleProbe(provider::StreamProber& prober, const store::Camera& row);
  // The probing state, made on first use.
  StreamProbeState& Probes();
  struct ProbeOutcome {
    StoredProbe probe;  // the new probe, or the earlier one that stays
    std::string note;   // why the earlier one stays
  };
  // Measures every level of the camera with its shared streams held back.
  // Throws store::kErrNotFound, provider::kErrNotSupported, kErrProbeBusy,
  // "the camera is not reachable ...", a cancelled wait, or the store's
  // error while saving.
  ProbeOutcome ProbeStreams(std::stop_token stop, const std::string& did, const std::string& reason);

  // --- Cameras (cameras.cpp) ---
  // Refreshes the store's camera list from every provider: the cameras
  // collected; throws the first failure when some provider failed and no
  // camera was collected.
  std::vector<provider::Camera> RefreshCameras();
  // The camera object of the list, with the armed-lock count given.
  json::Json CameraJson(const store::Camera& row, int locks_armed);

  // --- Capabilities (capabilities.cpp) ---
  provider::Capabilities CapabilitiesOf(const store::Camera& row) override;
  // The saved probe of a camera, read once and cached; nothing when there
  // is none or it cannot be read.
  std::optional<SavedProbe> ProbedOf(const std::string& camera_id);
  void SaveProbe(const std::string& camera_id, const provider::ProbeReport& report);

  // --- Offline watch (offline.cpp) ---
  // The first step of the offline loop: closes offline events left open.
  void CloseStaleOffline();
  // One check of the offline loop.
  void CheckOffline();
  // The id of the camera's open offline event; empty when none.
  std::string OpenOffline(const std::string& camera_id);
  // Hands a stored event of the hub to viewers; a failure is only logged.
  void PublishWorkerEvent(const store::Event& event);

 private:
  // Handlers of the API listener.
  void HandleCameras(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCamerasRefresh(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleProviders(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAccounts(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAccount(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAccountLogin(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAccountChallenge(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAccountLogout(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMiLogin(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMiChallenge(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMiStatus(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMiLogout(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraBrands(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraDiscover(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleBrandProbe(httpserver::ResponseWriter& w, httpserver::Request& r);

  std::shared_ptr<Neighbours> Nb() const { return opts_.neighbours(); }
  // stream_levels.cpp
  void LogStreamChoice(const store::Camera& row);
  // Publish what stream_dirty_ and the probe queue hold; they return when
  // the queue is empty (DrainTask).
  void StreamProbeDrain(std::stop_token stop);
  void StreamStatusDrain(std::stop_token stop);
  // POST /admin/v1/cameras/{did}/probe with "streams".
  void HandleStreamProbe(httpserver::ResponseWriter& w, httpserver::Request& r, const store::Camera& row);
  // The camera's shared streams; RetireStreams removes, retires and closes
  // them (after the lock).
  std::vector<std::shared_ptr<live::Stream>> StreamsOf(const std::string& did);
  void RetireStreams(const std::string& did);
  // providers.cpp
  void InitProviders();
  // accounts.cpp
  provider::Provider* AccountProvider(httpserver::ResponseWriter& w, httpserver::Request& r);
  json::Json AccountJson(provider::Provider& p);
  bool LimitLogin(httpserver::ResponseWriter& w);
  void AccountLogin(httpserver::ResponseWriter& w, httpserver::Request& r, provider::Provider& p, bool mi_alias);
  void AccountChallenge(httpserver::ResponseWriter& w, httpserver::Request& r, provider::Provider& p, bool mi_alias);
  void SignInResult(httpserver::ResponseWriter& w, provider::Provider& p, std::exception_ptr error, bool answer,
                    bool mi_alias);
  void AccountLogout(httpserver::ResponseWriter& w, provider::Provider& p);
  // streams.cpp
  std::shared_ptr<live::Stream> StreamFor(const Level& level, const provider::Camera& camera);
  std::shared_ptr<live::Stream> NewCameraStream(provider::Provider& p, const Level& level,
                                                const provider::Camera& camera, std::shared_ptr<live::Gate> gate);
  std::vector<std::shared_ptr<live::Stream>> TakeStreamsLocked(const CameraPredicate& accept);
  // Removes the idle streams of the reported cameras that were made for
  // another address; closes them after the lock.
  void PruneStreams(const std::vector<provider::Camera>& reported);
  // cameras.cpp
  std::vector<provider::Camera> SyncProvider(provider::Provider& p);
  std::optional<base::Millis> RefreshTick();
  void WriteCameras(httpserver::ResponseWriter& w, bool with_connection);
  // manual_cameras.cpp
  std::optional<json::Json> ConnectionOf(const std::string& camera_id);
  bool PatchConnection(httpserver::ResponseWriter& w, const std::string& camera_id, const ConnectionPatch& patch);
  std::string BrandOf(const std::string& camera_id);
  // True for no error; otherwise answers it (Invalid 422 with its message,
  // a missing row 404 "no such camera", else 500 "cameras") and false.
  bool ManualResult(httpserver::ResponseWriter& w, std::exception_ptr error);
  void SyncManual(provider::Provider& p);
  // offline.cpp
  // The first round closes the events an earlier run left open.
  std::optional<base::Millis> OfflineTick(bool first);
  void OpenOfflineEvent(const std::string& camera_id, int64_t start_ms, int64_t now_ms);
  void CloseOfflineEvent(const std::string& camera_id, int64_t now_ms);

  CamerasOptions opts_;
  const Config& cfg_;
  store::Store& store_;
  base::Clock& clock_;

  // In their fixed order; written once by InitProviders and read without
  // a lock afterwards (until CloseProviders).
  std::unique_ptr<provider::Provider> mih_;
  std::unique_ptr<provider::rtsp::Provider> rtsp_;
  std::vector<provider::Provider*> provs_;
  // One list lock per provider (see the top), made with provs_.
  std::map<const provider::Provider*, std::mutex> list_mu_;
  std::unique_lock<std::mutex> ListLock(const provider::Provider& p) { return std::unique_lock(list_mu_.at(&p)); }

  // The cameras lock (see the top).
  std::mutex mu_;
  std::map<std::string, bool> online_;  // guarded by mu_: last online flag per camera
  // guarded by mu_: the shared streams by key "did|ip|level|quality"
  std::map<std::string, std::shared_ptr<live::Stream>> streams_;
  // Shared with the streams' status hooks, which may outlive the service.
  std::shared_ptr<base::BoundedQueue<std::string>> stream_dirty_ =
      std::make_shared<base::BoundedQueue<std::string>>(64);
  // Their consumers, started on demand in the hub's group once Start arms
  // them; shared with the same hooks, closed by CloseDrains.
  std::shared_ptr<DrainTask> status_drain_;
  std::shared_ptr<DrainTask> probe_drain_;

  // The stream-probe state, made on first use; shared with the streams'
  // status hooks, which may outlive the service.
  std::once_flag sp_once_;
  std::shared_ptr<StreamProbeState> sp_;

  // Sign-in attempts: 10, one more every 6 s.
  Bucket login_bucket_{10, std::chrono::seconds(6)};

  // The capability state: saved probes (null: none) and running probes.
  std::mutex caps_mu_;
  std::map<std::string, std::optional<SavedProbe>> probed_;  // guarded by caps_mu_
  std::map<std::string, bool> probing_;                      // guarded by caps_mu_

  // The offline watch: camera id to its open "camera_offline" event id.
  std::mutex offline_mu_;
  std::map<std::string, std::string> offline_open_;  // guarded by offline_mu_
};

}  // namespace tavrel::worker
