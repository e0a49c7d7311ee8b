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
#include "worker/hub/config.h"
#include "worker/hub/gallery_slot.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/activity/activity.h"
#include "worker/hub/periodic.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/liveview/playback_sessions.h"
#include "worker/media/keyframe_picture.h"
#include "worker/owner/owner.h"
#include "worker/recorder/recording_tee.h"
#include "worker/remote/remote.h"
#include "worker/reset.h"
#include "worker/shares/grantview.h"
#include "worker/shares/shared_viewers.h"
#include "worker/shares/shares.h"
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

class Worker;
class Cameras;
class LiveView;
class Sound;
class Recorder;
class Upkeep;
class Admin;
class Ptz;
class CameraMotors;
class CameraTalk;
class TalkCalls;

class Worker {
 public:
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
  void SetSharedViewers(std::shared_ptr<SharedViewers> shared);
  // Share grants, camera groups, the view log and the viewer registry.
  Shares& shares() { return *shares_; }
  // Pairing, the owner account, the owner's devices and transfer.
  Owner& owner() { return *owner_; }
  // The cloud link, remote admission and the sessions' "api" channels.
  Remote& remote() { return *remote_; }

  // The cameras: providers, accounts, the camera list, shared streams,
  // stream levels and probes, the offline watch (cameras/cameras.h).
  Cameras& cameras() { return *cameras_; }
  // Forwards to the cameras for features that still call them here.
  provider::Provider* ProviderOf(std::string_view camera_id) const;
  std::shared_ptr<live::Stream> Source(std::string_view camera_id, std::string_view quality);
  std::shared_ptr<live::Stream> HostStream(std::string_view quality, const provider::Camera& camera);
  std::vector<provider::Camera> EnabledCameras();
  std::shared_ptr<live::Stream> RunningStream(const std::string& camera_id);
  live::StreamStatus CameraStream(const std::string& camera_id);
  provider::Capabilities CapabilitiesOf(const store::Camera& row);
  std::vector<provider::Camera> RefreshCameras();
  void ScheduleStreamProbes();
  void PublishWorkerEvent(const store::Event& event);
  void HandleCameraProbe(httpserver::ResponseWriter& w, httpserver::Request& r);
  void DropStreams(const std::string& camera_id);

  // The viewers' live sessions, still pictures, layouts and thumbnails
  // (liveview/live_view.h).
  LiveView& liveview() { return *liveview_; }
  // Forwards to the live view for features that still call them here.
  void CloseLiveSessions(const std::string& reason);
  using Picture = KeyframePicture;
  Picture KeyframeJPEG(std::stop_token stop, const std::string& camera_id, int width);
  // The WebRTC engine's session showing one stream (the development page's
  // offers); as live::RtcEngine::Exchange.
  std::string Exchange(std::shared_ptr<live::Stream> stream, std::string_view offer);
  // The viewers' state hub, the engine's: what "state" channels are sent.
  live::Hub& StateHub();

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

  // Forwards to shares_ for features not cut out yet.
  json::Json GrantJson(const store::StoredGrant& row);
  std::function<std::shared_ptr<live::Stream>(const std::string&, const std::string&)> SharedSource(
      std::shared_ptr<const GrantView> view);

  // Forwards to remote_ for features not cut out yet (status, live sessions).
  bool RelayOnline();
  cloud::RelaySessions* RemoteSessions();

  // The gallery, once the recognition service opened one.
  GallerySlot& gallery() { return gallery_; }


 private:
  explicit Worker(Config config);

  // Handlers of the API listener.
  // The advertisement's text record follows pairing and owner resets
  // (upkeep().RefreshMdns()).
  void RefreshMdns();
  // Ends Run with RunEnd::kRestart.
  void AskRestart();
  // Refreshes the camera list on a task of the run, after a sign-in.
  void RefreshCamerasLater();
  // The meta "announce" ("on"/"off"), else the serve setting
  // (admin_->AnnounceEnabled()).
  bool AnnounceEnabled();
  // Builds the admin server over the admin socket and serves it on a task;
  // its end does not end the run.
  void ServeAdmin();
  // Forwards to owner_ for the admin routes, not cut out yet.
  void HandleAdminOwnerDeviceDelete(httpserver::ResponseWriter& w, httpserver::Request& r);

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
  std::unique_ptr<Cameras> cameras_;  // made after the store
  // HubNeighbours over the engine's state hub once New made the engine.
  std::shared_ptr<Neighbours> nb_ = std::make_shared<StandInNeighbours>();
  // Share grants, groups, the view log and the viewer registry (whose
  // tracking tasks run in tasks_); made by New with the identity.
  std::unique_ptr<Shares> shares_;
  // Forwards to shares_ for features not cut out yet: its registry and its
  // shared viewers (SetSharedViewers sets both).
  std::shared_ptr<ViewerRegistry> registry_;
  std::shared_ptr<SharedViewers> shared_;
  std::shared_ptr<const cloud::Identity> identity_;
  // Before rules_: the executor's hooks use it until rules_ is gone.
  std::unique_ptr<Notify> notify_;
  std::unique_ptr<RuleService> rules_;
  store::TlsCertificate cert_;
  base::Bytes cert_hash_;  // SHA-256 of the leaf certificate's DER
  std::unique_ptr<live::RtcEngine> rtc_;  // owns the media port
  std::unique_ptr<Playbacks> playbacks_;  // the recorded-video sessions over rtc_
  std::unique_ptr<LiveView> liveview_;    // the live sessions over rtc_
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
  // The cloud link, remote admission and the "api" channels; made by New
  // after the listeners, before owner_, whose owner changes it follows.
  std::unique_ptr<Remote> remote_;
  // Pairing, the owner account, devices and transfer; made by New last.
  std::unique_ptr<Owner> owner_;

  base::Signal reset_;
  base::Signal restart_;
  std::mutex reset_via_mu_;
  std::string reset_via_;  // guarded by reset_via_mu_

  // The worker lock: only reads or swaps map entries, never closes, dials
  // or waits while held.
  std::mutex mu_;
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

  // Last but one, so it is destroyed first: no task outlives what it uses.
  TaskGroup tasks_;
  // The run's periodic jobs on one timer queue; their rounds run in tasks_.
  // The activity loop's rounds run as a job of periodic_, which stops
  // before this goes.
  std::unique_ptr<Activity> activity_;
  Periodic periodic_{clock_, tasks_};
};

}  // namespace tavrel::worker
