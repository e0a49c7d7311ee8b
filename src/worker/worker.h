// The worker: the hub itself. It owns the store, the hub identity and TLS
// certificate, the camera providers, the media port and the two TLS
// listeners for as long as it runs.
//
// New builds it in a fixed order; what each step makes is owned by the
// worker as it is made, so a step that throws releases everything made
// before it (listeners, the media port, providers, the store). The admin
// socket (platform/admin_socket.h) is bound last; a second worker of the
// same data directory fails there. Run serves
// until the run is stopped, a server fails or a factory reset comes; every
// background task of a run belongs to one task group that Run stops and
// joins (bounded) before it closes the worker and wipes anything. A worker
// is run at most once and is closed by Run, or by its destructor when it
// never runs.
//
// Threads: New, Run and the destructor belong to the caller's thread; the
// handlers, Reset and the accessors may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/encoding.h"
#include "base/json.h"
#include "cloud/cloud.h"
#include "cloud/relay_host.h"
#include "httpserver/handler.h"
#include "httpserver/listener.h"
#include "httpserver/mux.h"
#include "httpserver/tls.h"
#include "live/stream_status.h"
#include "live/task_group.h"
#include "platform/admin_socket.h"
#include "platform/mdns.h"
#include "store/store.h"
#include "worker/cameras/saved_probe.h"
#include "worker/cameras/stream_probes.h"
#include "worker/hub/bucket.h"
#include "worker/hub/config.h"
#include "worker/hub/drain_task.h"
#include "worker/hub/gallery_slot.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/hub/periodic.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/liveview/playback_sessions.h"
#include "worker/owner/owner_devices.h"
#include "worker/owner/ownerkey.h"
#include "worker/owner/pair.h"
#include "worker/recorder/recording_tee.h"
#include "worker/remote/announcer.h"
#include "worker/remote/api_channel.h"
#include "worker/reset.h"
#include "worker/shares/grantview.h"
#include "worker/shares/seen_offers.h"
#include "worker/shares/shared_viewers.h"
#include "worker/shares/viewer_registry.h"

namespace tavrel::cloud {
class Identity;
class RelaySessions;
struct Access;
struct ViewerOffer;
}
namespace tavrel::webrtc {
class MediaPort;
class DataChannel;
}
namespace tavrel::provider {
class Provider;
class Manual;
struct Camera;
struct Capabilities;
struct ProbeReport;
struct StreamCaps;
class StreamProber;
}
namespace tavrel::provider::rtsp {
class Provider;
}
namespace tavrel::live {
class Hub;
class Stream;
class RtcEngine;
class RtcSession;
}
namespace tavrel::store {
struct Camera;
struct Event;
struct StoredGrant;
}
namespace tavrel::httpserver {
class Server;
}
namespace tavrel::recording {
class Manager;
}
namespace tavrel::worker {
class RuleService;
class Notify;
}
namespace tavrel::worker {
class AlarmHost;
class Worker;
// The sound service's alarm host (Sound::NewAlarmHost).
std::unique_ptr<AlarmHost> MakeAlarmHost(Worker& w);
}  // namespace tavrel::worker

namespace tavrel::worker {

// Left in the data directory by a factory reset that was answered but not
// yet carried out; the wipe removes it last, and New finding it finishes
// the wipe first. Holds the via of the reset.
inline constexpr std::string_view kResetMarker = "reset-pending";

// The I/O threads of each of the hub's servers. A home's few phones and
// browsers need one; a handler that blocks it for 50 ms gets the server a
// handler thread (httpserver::ServerOptions), so a slow request holds the
// others up only that long, and an idle hub keeps no spare threads.
inline constexpr size_t kServerIoThreads = 1;

// How Run ended when it did not fail.
enum class RunEnd {
  kStopped,  // the run's stop token; nothing else to do
  kReset,    // a factory reset wiped the data directory: build a new worker
  kRestart,  // an update was installed: end the process
};

// The "connection" member of a camera update: each field optional; an
// absent member and an empty text mean different things.
struct ConnectionPatch {
  std::optional<std::string> url, sd_url, username, password;
};

class Worker;
class Sound;
class Recorder;
class Upkeep;
class Admin;
class Ptz;
class CameraMotors;
class CameraTalk;
class TalkCalls;
// The worker's side of the pairing protocol.
std::unique_ptr<PairHost> MakePairHost(Worker& w);

class Worker {
 public:
  friend class WorkerPairHost;
  // Builds the worker. Throws the first step's error (the store, the
  // identity, the certificate, the pairing row, a listener: "worker:
  // refusing to listen on public address ..." and the bind errors of
  // httpserver::Listen) after releasing what earlier steps made. A data
  // directory holding kResetMarker is wiped first; when that fails New
  // throws kErrResetIncomplete.
  static std::unique_ptr<Worker> New(Config config);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Serves until stop, a factory reset, an update restart or a failing
  // server, then shuts down (3 s grace for requests in flight), stops and
  // joins its tasks and closes the worker. After a factory reset it also
  // wipes the data directory and writes the factory journal entry. Throws
  // the server's error, or kErrResetIncomplete when the wipe fails. Call
  // once.
  RunEnd Run(std::stop_token stop);

  // Performs a reset level (see reset.h). Throws kErrBadReset for a wrong
  // confirmation or level; a failing step throws its error with the result
  // filled as far as the level's lists go.
  ResetResult Reset(const ResetRequest& request, std::string_view via);

  // The hub's display name: the store's "name", else the host name without
  // one trailing ".local" (when longer than five characters), else
  // "Mini PC".
  std::string Name();
  const std::string& WorkerId() const;
  bool Paired() const { return owner_keys_.Device() != nullptr; }
  // The API listener's client check at the handshake: an owner credential
  // or a usable share grant for the key passes while paired; nothing
  // passes while unpaired. Throws nothing.
  bool VerifyClient(const httpserver::ClientCertificate& cert) const;
  const OwnerKeys& owner_keys() const { return owner_keys_; }
  // The SNTP verdict (upkeep().ClockSynced()).
  std::optional<bool> ClockSynced() const;
  // Port mapping, mDNS, the clock check, metrics and updates.
  Upkeep& upkeep() { return *upkeep_; }
  // Records a system event in the store; a failure is only logged.
  void SystemEvent(std::string_view kind, std::string_view did, std::string_view detail);
  // Appends to the admin journal with the worker's clock; a failure is
  // only logged ("admin journal not written").
  void JournalEntry(std::string_view action, std::string_view level, std::string_view via,
                    std::vector<std::string> detail);

  const Config& config() const { return cfg_; }
  store::Store& store() { return *store_; }
  // The addresses the listeners are bound to ("[::]:8444").
  std::string PairAddress() const { return pair_address_; }
  std::string ApiAddress() const { return api_address_; }

  // The handlers of every feature, bound by route key: the rows of the API
  // listener, and the admin-only rows of the admin socket.
  RouteBindings ApiBindings();
  RouteBindings AdminBindings();
  // Serves a session's "api" data channel for the principal the session
  // was opened for (worker_apichannel.cpp); the engine's hook calls it
  // with ApiPrincipalOf's principal.
  void ServeApiChannel(std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<live::RtcSession> session,
                       ApiPrincipal principal);
  // The principal a session's "api" channel serves under: a local live
  // session's opener, or the remote owner or shared viewer its admission
  // through the cloud found; nullopt for any other session (its opener is
  // unknown, so it gets no API).
  std::optional<ApiPrincipal> ApiPrincipalOf(const std::shared_ptr<live::RtcSession>& session);
  // An "api" channel over link with this worker's routes, keys and bounds.
  std::shared_ptr<ApiChannel> NewApiChannel(std::unique_ptr<ApiLink> link, std::shared_ptr<live::RtcSession> session,
                                            ApiPrincipal principal);
  // POST /admin/v1/cameras/{did}/probe; served by the admin channel.
  void HandleCameraProbe(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The rules API, the action executor and the rule services.
  RuleService& Rules() { return *rules_; }
  // Notifications: notify devices, mutes, alerts and the relay hook.
  Notify& Notifications() { return *notify_; }
  // Replaces the stand-ins of features built elsewhere (analysis, the
  // viewer registry, lock firing); the state hub's calls stay with the
  // hub. Before Run.
  void SetNeighbours(std::shared_ptr<Neighbours> neighbours);
  // The mini PC's sound, camera speech and alarm listening: the speaker
  // hook of rule actions, the talk calls' interruption, the alarm watch.
  Sound& sound() { return *sound_; }
  // Motor control; its Paused is asked before alerting a lock event and
  // by the track feed.
  Ptz& ptz() { return *ptz_; }
  // Two-way talk calls.
  TalkCalls& talk() { return *talk_; }
  // Replaces the stand-in of the shared viewers' sessions; before Run.
  void SetSharedViewers(std::shared_ptr<SharedViewers> shared) { shared_ = std::move(shared); }

  // --- Providers (providers.cpp) ---
  // The provider whose id is the provider part of the camera id ("mihome"
  // for a bare id); null for an unknown provider word.
  provider::Provider* ProviderOf(std::string_view camera_id) const;
  // Whether the provider lists the capability word.
  static bool Has(provider::Provider& p, std::string_view capability);
  // Signs the provider out and forgets its cameras; throws the provider's
  // or the store's error (when SignOut fails nothing is forgotten).
  void SignOut(provider::Provider& p);
  // Drops the streams, online flags and live state of the cameras the
  // predicate accepts; closes the streams after releasing the worker lock.
  void ForgetCameras(const CameraPredicate& accept);

  // --- Streams (streams.cpp) ---
  // The shared stream of a camera for a quality ("hd", "sd", "" = "hd").
  // Throws live::StreamError camera_not_found, xiaomi_not_signed_in or
  // camera_offline. Never dials.
  std::shared_ptr<live::Stream> Source(std::string_view camera_id, std::string_view quality);
  // The relay host's Stream hook: re-checks that the camera is enabled
  // (camera_not_found otherwise) before handing out its stream.
  std::shared_ptr<live::Stream> HostStream(std::string_view quality, const provider::Camera& camera);
  // The relay host's Cameras hook: the enabled cameras with their online flags.
  std::vector<provider::Camera> EnabledCameras();
  // Whether the camera's provider offers numbered quality levels.
  bool Levels(std::string_view camera_id) const;
  // Removes and closes every stream of the camera.
  void DropStreams(const std::string& camera_id);
  // The combined status of the camera's streams: reconnecting before
  // connecting before online before idle, more reconnects first among
  // equals; an idle camera that never changed shows no last error.
  live::StreamStatus CameraStream(const std::string& camera_id);
  // Ids offered by stream status changes, at most 64 waiting; the stream
  // status loop drains it.
  base::BoundedQueue<std::string>& StreamDirty() { return *stream_dirty_; }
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
  // Remembers the firmware each camera of a provider list reports.
  void NoteFirmware(const std::vector<provider::Camera>& cameras);
  // Why the camera's stored probe is stale, or empty when fresh.
  std::string StaleProbe(provider::StreamProber& prober, const store::Camera& row);
  // Queues probes of the enabled, reachable cameras whose probe is stale.
  void ScheduleStreamProbes();
  struct ProbeOutcome {
    StoredProbe probe;  // the new probe, or the earlier one that stays
    std::string note;   // why the earlier one stays
  };
  // Measures every level of the camera with its shared streams held back.
  // Throws store::kErrNotFound, provider::kErrNotSupported, kErrProbeBusy,
  // "the camera is not reachable ...", a cancelled wait, or the store's
  // error while saving.
  ProbeOutcome ProbeStreams(std::stop_token stop, const std::string& did, const std::string& reason);
  // The camera's shared streams; RetireStreams removes, retires and closes
  // them (after the worker lock).
  std::vector<std::shared_ptr<live::Stream>> StreamsOf(const std::string& did);
  void RetireStreams(const std::string& did);
  StreamProbeState& Probes();

  // --- Live sessions (live_sessions.cpp) ---
  // Takes every live session out of the table and closes it with reason.
  void CloseLiveSessions(const std::string& reason);
  // The WebRTC engine's session showing one stream (the development page's
  // offers); as live::RtcEngine::Exchange.
  std::string Exchange(std::shared_ptr<live::Stream> stream, std::string_view offer);
  size_t LiveSessionCount();
  // The live session of the id when it belongs to the asker's party (null
  // asker: the owner); else null.
  std::shared_ptr<live::RtcSession> LiveSession(const std::string& id, const GrantView* asker);
  // LiveSession, else the relay host's session of the id, on the same terms.
  std::shared_ptr<live::RtcSession> LiveOrRelaySession(const std::string& id, const GrantView* asker);
  // The viewers' state hub, the engine's: what "state" channels are sent.
  live::Hub& StateHub();

  // --- Pictures (snapshots.cpp) ---
  // A JPEG of a camera's keyframe: on success status 0 and an empty code;
  // else the HTTP status and error code ("camera_offline" 503,
  // "ffmpeg_missing" 501, "busy" 503, "internal" 500).
  struct Picture {
    base::Bytes jpeg;
    int64_t captured_ms = 0;  // the keyframe's arrival, or now
    int status = 0;
    std::string code;
  };
  // The camera's connected shared stream, any but SD first; null for none.
  std::shared_ptr<live::Stream> RunningStream(const std::string& camera_id);
  // The latest keyframe of the running stream, else of the HD stream
  // (waiting at most 10 s or until stop), decoded by ffmpeg and scaled to
  // width when it is above 0. Leaves no consumer on the stream.
  Picture KeyframeJPEG(std::stop_token stop, const std::string& camera_id, int width);

  // --- Cameras (cameras.cpp) ---
  // Refreshes the store's camera list from every provider: the cameras
  // collected; throws the first failure when some provider failed and no
  // camera was collected.
  std::vector<provider::Camera> RefreshCameras();
  // The camera object of the list, with the armed-lock count given.
  json::Json CameraJson(const store::Camera& row, int locks_armed);

  // --- Capabilities (capabilities.cpp) ---
  provider::Capabilities CapabilitiesOf(const store::Camera& row);
  // The saved probe of a camera, read once and cached; nothing when there
  // is none or it cannot be read.
  std::optional<SavedProbe> ProbedOf(const std::string& camera_id);
  void SaveProbe(const std::string& camera_id, const provider::ProbeReport& report);

  // --- Recording (recorder/recorder.h) ---
  worker::Recorder& recorder() { return *recorder_; }
  // The recording manager (recorder().Manager()); null while recording is off.
  std::shared_ptr<recording::Manager> Recorder();
  // The publisher of analysis events.
  EventTee& Publisher() { return *tee_; }
  // Brings analysis and recording in line with the enabled cameras (none
  // record while recording is paused), then queues the stream probes that
  // have become stale.
  void SyncAnalysis();

  // --- Share grants (sharing.cpp) ---
  // Takes a grant document under the grant lock (see sharing.h): the grant
  // and whether an active row of it was there before (the same document
  // again, or an older version now replaced, whose sessions are closed).
  // Throws GrantError for a refusal, or the store's error.
  std::pair<sharing::Grant, bool> ApplyGrant(std::string_view document, std::string_view share_id);
  // Stores the revocation's tombstone and closes the grant's sessions;
  // throws as ApplyGrant.
  sharing::Revocation ApplyRevocation(std::string_view document, std::string_view share_id);
  // The grant object of a stored row; the grant's own members only while
  // paired and the document verifies with the owner's keys.
  json::Json GrantJson(const store::StoredGrant& row);

  // --- Remote viewers (remote_viewers.cpp) ---
  // The relay host's admission of an offer: the linked account's owner
  // (signed by an owner key) or a shared viewer with a usable grant whose
  // key signed the offer. Throws cloud::AccessError "owner_changed",
  // "account_key_required" or "forbidden".
  cloud::Access Authorize(const cloud::ViewerOffer& offer);
  // The view-log hook of a shared viewer's session: given a camera, opens
  // a row and returns the function that ends it (its first call only).
  std::function<std::function<void()>(const std::string&)> WatchFor(std::shared_ptr<const GrantView> view);
  // The cameras a viewer account may list; nullopt for the linked owner
  // account (the full list).
  std::optional<std::vector<cloud::RelayCamera>> CamerasFor(const std::string& account_id);
  // A "grant" or "revoke" message of the cloud; refusals are logged only.
  void GrantMessage(std::string_view kind, std::string_view share_id, std::string_view document);
  // Closes the shared viewers' sessions whose grant is no longer usable
  // now: the sharing upkeep's step. How many.
  size_t CloseUnusableShares();
  // A shared viewer's stream source: the worker's, for cameras the view
  // allows while it is usable; else camera_not_found "not shared with this
  // viewer".
  std::function<std::shared_ptr<live::Stream>(const std::string&, const std::string&)> SharedSource(
      std::shared_ptr<const GrantView> view);
  ViewerRegistry& Viewers() { return *registry_; }

  // --- Cloud link (cloud_link.cpp) ---
  // Starts the relay host when a valid link file exists (replacing the
  // one before); StopHost stops it and forgets the link.
  void StartHost();
  void StopHost();
  void RestartHost();
  // The account of the link the relay host serves; empty when none runs.
  std::string LinkedAccount();
  // Whether a relay host runs and is connected to the cloud.
  bool RelayOnline();
  // The relay host's remote sessions; null while no host runs.
  cloud::RelaySessions* RemoteSessions();
  // The announce loop of a hub waiting to be paired.
  void AnnounceLoop(std::stop_token stop);

  // The gallery, once the recognition service opened one.
  GallerySlot& gallery() { return gallery_; }

  // --- Offline watch (offline.cpp) ---
  // The first step of the offline loop: closes offline events left open.
  void CloseStaleOffline();
  // One check of the offline loop.
  void CheckOffline();
  // The id of the camera's open offline event; empty when none.
  std::string OpenOffline(const std::string& camera_id);

 private:
  explicit Worker(Config config);

  // Request-body bytes all "api" channels hold at once: a few uploads of
  // the largest size, never one per viewer.
  static constexpr size_t kApiBodiesHeld = 32 << 20;
  // worker_apichannel.cpp: the engine's "api" hook, the channels' routes.
  void InstallApiChannels();
  void OnApiChannel(std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<live::RtcSession> session);
  const httpserver::Handler& ApiChannelMux();

  // Handlers of the API listener.
  void HandleOwner(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleOwnerPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  json::Json OwnerSettingsJson();
  // The advertisement's text record follows pairing and owner resets
  // (upkeep().RefreshMdns()).
  void RefreshMdns();
  // Ends Run with RunEnd::kRestart.
  void AskRestart();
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

  // live_sessions.cpp
  void HandleLiveCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLiveGet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLiveUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLiveDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLiveRestart(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The path's live session when it belongs to the request's party.
  std::shared_ptr<live::RtcSession> LiveSessionOf(const httpserver::Request& r);
  // snapshots.cpp
  void HandleCameraSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraKeyframe(httpserver::ResponseWriter& w, httpserver::Request& r);
  // A valid camera id in normal form whose row exists and is enabled; else
  // answers 404 "no such camera" and false.
  bool ViewableCamera(httpserver::ResponseWriter& w, const std::string& camera_id);
  // thumb_routes.cpp
  void HandleEventThumb(httpserver::ResponseWriter& w, httpserver::Request& r);
  // stream_levels.cpp
  void LogStreamChoice(const store::Camera& row);
  // Arms the probes' drain once the run has settled (a job waits until then).
  void StartStreamProbes();
  // Publish what stream_dirty_ and the probe queue hold; they return when
  // the queue is empty (DrainTask).
  void StreamProbeDrain(std::stop_token stop);
  void StreamStatusDrain(std::stop_token stop);
  // POST /admin/v1/cameras/{did}/probe with "streams".
  void HandleStreamProbe(httpserver::ResponseWriter& w, httpserver::Request& r, const store::Camera& row);
  // layout_routes.cpp
  void HandleLayouts(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLayoutPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The stored layout of a class, or its default when none is stored, it
  // cannot be read or it is not JSON.
  json::Json StoredLayout(const std::string& layout_class);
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
  void PublishWorkerEvent(const store::Event& event);

  // remote_viewers.cpp
  // The remote owner's offer check: the key that signed it.
  base::Bytes OwnerOffer(int64_t now_ms, const cloud::ViewerOffer& offer);
  std::shared_ptr<const GrantView> ViewerGrant(int64_t now_ms, const cloud::ViewerOffer& offer);
  // The first round ends the view-log rows an earlier run left open.
  std::optional<base::Millis> SharingTick(bool first);
  // cloud_link.cpp
  struct HostRun;
  std::shared_ptr<const cloud::Cloud> NewCloud(const std::string& url) const;
  std::vector<cloud::RelayCamera> RelayCameras();
  void HandleCloudLink(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCloudUnlink(httpserver::ResponseWriter& w, httpserver::Request& r);
  // After the cloud was told of an unlink: the host stops, announcing
  // may go on.
  void Unlinked();
  // Tells the cloud the hub goes away; a failure is only logged.
  void UnlinkForReset();
  // Unlinks from the cloud at a reset or an owner change: tells the cloud
  // (a failure is only logged), stops the relay host and removes the link
  // file; throws when the file cannot be removed.
  void UnlinkCloud();
  bool WaitsToBePaired();

  // Refreshes the camera list on a task of the run, after a sign-in.
  void RefreshCamerasLater();
  // The meta "announce" ("on"/"off"), else the serve setting
  // (admin_->AnnounceEnabled()).
  bool AnnounceEnabled();
  // The shared streams by key "did|ip|level|quality", copied under the
  // worker lock.
  std::vector<std::pair<std::string, std::shared_ptr<live::Stream>>> KeyedStreams();
  // Builds the admin server over the admin socket and serves it on a task;
  // its end does not end the run.
  void ServeAdmin();
  void HandleGetAccountKey(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePutAccountKey(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleDeleteAccountKey(httpserver::ResponseWriter& w, httpserver::Request& r);

  // transfer.cpp: the owner's devices and the owner transfer.
  void HandleTransferStart(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleTransferCancel(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleOwnerDevices(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleOwnerDeviceAdd(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleOwnerDeviceDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAdminOwnerDeviceDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void DeleteOwnerDevice(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view via);
  // The device list object; throws the list's errors.
  json::Json OwnerDevicesJson();
  // Removes the listed device, then closes its connections and journals
  // it with via. Throws store::kErrNotFound or the list's errors.
  void RemoveOwnerDevice(std::string_view id, std::string_view via);
  // Empties the list and the owner e-mail, then closes the removed
  // devices' connections; a failure is only logged.
  void ClearOwnerDevices();
  // Closes the API listener's connections of the client key.
  void CloseKey(std::span<const uint8_t> key);

  // sharing.cpp, camera_groups.cpp: the owner's sharing routes.
  void HandleGrants(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGrantPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGrantRevoke(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleViewLog(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroups(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroupCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroup(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroupUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroupDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Checks a document for this hub's owner: 409 not_paired, 422 bad_grant
  // (too long, malformed), 403 bad_signature, 422 wrong_worker, each as
  // GrantError; parse is ParseGrantWith or ParseRevocationWith.
  template <typename Document>
  Document ParseOwned(std::string_view document,
                      Document (*parse)(std::string_view, const std::vector<base::Bytes>&));
  // A GrantError as its status and code with "the grant was not taken";
  // anything else as an internal error of "grants".
  void GrantFail(httpserver::ResponseWriter& w, const std::exception& e);

  // For the account-key routes: stores the owner account (or none: both
  // meta values empty) in one transaction, journals the action, publishes
  // it and sends the reply written by reply before the old key's
  // connections close (the request may have come over one). A store
  // failure answers 500 and publishes nothing.
  void ChangeOwnerAccount(httpserver::ResponseWriter& w, std::shared_ptr<const OwnerAccount> account,
                          std::string_view action, const std::function<void()>& reply);
  // Publishes the account, then runs before_close (if any), then closes the
  // old key's connections when it went or changed.
  void PublishOwnerAccount(std::shared_ptr<const OwnerAccount> account,
                           const std::function<void()>& before_close = nullptr);
  // The pairing protocol's owner change, after the new owner committed.
  bool AdoptOwner(const NewOwner& owner, const std::string& previous_account);
  // The owner account's id, else the cloud link's account, else empty.
  std::string CurrentAccount();
  // After an owner change to another account: a link of an account other
  // than account_id is unlinked; else a running relay host restarts.
  void FollowOwnerAccount(const std::string& account_id);
  PairIdentity MakePairIdentity() const;

  // Marks the data directory for the wipe, keeps the via and fires the
  // reset signal, waking Run and every loop; at most once, later calls do
  // nothing. Throws when the mark cannot be written (nothing is fired).
  void AskFactoryReset(std::string_view via);
  // Resets the pairing row to unpaired and drops the owner.
  void ResetOwner(ResetResult& result);

  // Closes listeners, the media port, the providers and the store, in that
  // order; once.
  void Close();

  Config cfg_;
  base::Clock& clock_;
  int64_t started_ms_ = 0;

  // Made by New, in step order; released in reverse when a step throws.
  std::unique_ptr<store::Store> store_;
  // The owner's listed devices over the store; made with it.
  std::unique_ptr<OwnerDeviceList> devices_;
  // The providers in their fixed order, Mi Home then RTSP/ONVIF; written
  // once by InitProviders and read without a lock afterwards.
  std::unique_ptr<provider::Provider> mih_;
  std::unique_ptr<provider::rtsp::Provider> rtsp_;
  std::vector<provider::Provider*> provs_;
  // HubNeighbours over the engine's state hub once New made the engine.
  std::shared_ptr<Neighbours> nb_ = std::make_shared<StandInNeighbours>();
  // The viewer registry; its tracking tasks run in tasks_.
  std::shared_ptr<ViewerRegistry> registry_ =
      std::make_shared<ViewerRegistry>([this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); });
  std::shared_ptr<SharedViewers> shared_ = registry_;
  SeenOffers seen_offers_;
  Announcer announcer_{{.clock = &clock_, .waiting = [this] { return WaitsToBePaired(); }}};
  std::shared_ptr<const cloud::Identity> identity_;
  // Before rules_: the executor's hooks use it until rules_ is gone.
  std::unique_ptr<Notify> notify_;
  std::unique_ptr<RuleService> rules_;
  store::TlsCertificate cert_;
  base::Bytes cert_hash_;  // SHA-256 of the leaf certificate's DER
  std::unique_ptr<live::RtcEngine> rtc_;  // owns the media port
  std::unique_ptr<Playbacks> playbacks_;  // the recorded-video sessions over rtc_
  httpserver::Listener pair_ln_;
  httpserver::Listener api_ln_;
  std::string pair_address_, api_address_;
  int pair_port_ = 0;
  platform::AdminSocket admin_sock_;
  std::optional<uid_t> admin_uid_;  // the data directory's admin.sid

  // The owner's device key and account; no device key while unpaired.
  OwnerKeys owner_keys_;
  // What share grant views read.
  ViewerContext viewers_;
  // The pairing protocol and the worker's side of it; made by Run.
  std::unique_ptr<PairHost> pair_host_;
  std::unique_ptr<Pairer> pairer_;

  base::Signal reset_;
  base::Signal restart_;
  std::mutex reset_via_mu_;
  std::string reset_via_;  // guarded by reset_via_mu_

  // The grant lock: serialises the read-compare-write of grant rows. Lock
  // order: the grant lock, then the worker lock (closing shared sessions).
  std::mutex grant_mu_;

  // The worker lock: only reads or swaps map entries, never closes, dials
  // or waits while held; never held with the stream probe's lock.
  std::mutex mu_;
  std::map<std::string, bool> online_;  // guarded by mu_: last online flag per camera
  // guarded by mu_: the shared streams by key "did|ip|level|quality"
  std::map<std::string, std::shared_ptr<live::Stream>> streams_;
  // guarded by mu_: the viewers' live sessions by id, and the places taken
  // by creates whose session the engine is still opening (at most 4 both).
  std::map<std::string, std::shared_ptr<live::RtcSession>> live_;
  size_t live_reserved_ = 0;
  // guarded by mu_: the running relay host and the link it serves.
  std::shared_ptr<HostRun> host_;
  std::optional<cloud::CloudLink> link_;
  // Shared with the streams' status hooks, which may outlive the worker.
  std::shared_ptr<base::BoundedQueue<std::string>> stream_dirty_ =
      std::make_shared<base::BoundedQueue<std::string>>(64);
  // Their consumers, started on demand in tasks_ once Run arms them; shared
  // with the same hooks, closed by Close.
  std::shared_ptr<DrainTask> status_drain_ = std::make_shared<DrainTask>(
      [this](DrainTask::Task fn) { tasks_.Start(std::move(fn)); }, [this](std::stop_token s) { StreamStatusDrain(s); });
  std::shared_ptr<DrainTask> probe_drain_ = std::make_shared<DrainTask>(
      [this](DrainTask::Task fn) { tasks_.Start(std::move(fn)); }, [this](std::stop_token s) { StreamProbeDrain(s); });

  // The stream-probe state, made on first use; shared with the streams'
  // status hooks, which may outlive the worker.
  std::once_flag sp_once_;
  std::shared_ptr<StreamProbeState> sp_;

  // Sign-in attempts: 10, one more every 6 s.
  Bucket login_bucket_{10, std::chrono::seconds(6)};

  // The capability state: saved probes (null: none) and running probes.
  std::mutex caps_mu_;
  std::map<std::string, std::optional<SavedProbe>> probed_;  // guarded by caps_mu_
  std::map<std::string, bool> probing_;       // guarded by caps_mu_

  // The offline watch: camera id to its open "camera_offline" event id.
  std::mutex offline_mu_;
  std::map<std::string, std::string> offline_open_;  // guarded by offline_mu_

  std::unique_ptr<worker::Recorder> recorder_;  // made by New after the engine
  // Events reach viewers through the state hub, made with the engine; no
  // reviewer runs yet.
  std::unique_ptr<HubEvents> hub_events_;
  std::unique_ptr<EventTee> tee_;

  // Run's state: the servers and what ends the wait.
  std::shared_ptr<httpserver::Server> pair_server_;
  std::shared_ptr<httpserver::Server> api_server_;
  std::shared_ptr<httpserver::Server> admin_server_;
  std::mutex run_mu_;
  std::condition_variable_any run_cv_;
  std::string server_error_;  // guarded by run_mu_
  bool closed_ = false;

  GallerySlot gallery_;
  // Lock order with the services (recorder_, sound_, upkeep_, admin_): the
  // worker calls none of them while it holds mu_; their hooks that take mu_
  // (streams, online flags, keyframes) run with no lock of theirs held, but
  // for the sound's alarm watch, which holds its event-write lock while its
  // hooks store, publish and take a keyframe: that lock, then mu_ and the
  // streams' and state hub's locks.
  std::unique_ptr<Upkeep> upkeep_;  // made by New after the listeners
  std::unique_ptr<Admin> admin_;    // made by New after the upkeep

  std::unique_ptr<Sound> sound_;  // made by New after the providers
  std::unique_ptr<CameraMotors> motors_;  // the cameras' side of ptz_
  std::unique_ptr<Ptz> ptz_;      // made by New after the providers
  std::unique_ptr<CameraTalk> talk_cameras_;  // the cameras' side of talk_
  std::unique_ptr<TalkCalls> talk_;  // made by New after the sound

  // The sessions' "api" channels: their route table, made on first use,
  // the request-body bytes they hold at once, and their requests' tasks
  // (joined by Close once the engine delivers no more messages).
  std::once_flag api_mux_once_;
  std::unique_ptr<httpserver::Mux> api_mux_;
  BodyBudget api_bodies_{kApiBodiesHeld};
  live::TaskGroup api_tasks_;

  // Last but one, so it is destroyed first: no task outlives what it uses.
  TaskGroup tasks_;
  // The run's periodic jobs on one timer queue; their rounds run in tasks_.
  Periodic periodic_{clock_, tasks_};
};

}  // namespace tavrel::worker
