// The worker: the hub itself, as the composition of its services. It owns
// the store and every service for as long as it runs.
//
// New builds them in a fixed order; each step's result is owned as it is
// made, so a step that throws releases everything made before it. The
// admin socket is bound after the listeners, before the remote and owner
// services; a second worker of the same data directory fails there. Run starts the services, serves
// until the run is stopped, a server fails or a factory reset comes, then
// stops and joins (bounded) every task of the run's one task group before
// it closes the services in reverse and wipes anything. A worker is run at
// most once and is closed by Run, or by its destructor when it never runs.
//
// Threads: New, Run and the destructor belong to the caller's thread; the
// handlers, Reset and the accessors may run on any thread.
//
// Locks: the worker holds no lock over the services. run_mu_ and
// reset_via_mu_ only guard Run's wait and the reset's via; nothing is
// called while either is held. The services' hooks filled in by New run
// under no lock of the worker; where a service calls another under its own
// lock, that service's header gives the order (the sound's alarm watch:
// its event-write lock, then the cameras' and the state hub's locks).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "store/store.h"
#include "worker/hub/bucket.h"
#include "worker/hub/config.h"
#include "worker/hub/neighbours.h"
#include "worker/hub/periodic.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/people/pose_source.h"
#include "worker/reset.h"

namespace tavrel::live {
class RtcEngine;
}

namespace tavrel::worker {

class Activity;
class Admin;
class CameraMotors;
class Cameras;
class CheckinRoutes;
class CheckinState;
class Presence;
class CheckinEvents;
class CheckinLoop;
class CheckinRules;
class CheckinGreeter;
class CheckinPoints;
class CheckinStatus;
class CheckinApi;
class Sightings;
class Crossings;
class Gestures;
struct GestureLoad;
class EventPeopleRoutes;
class EventHub;
class FaceRoutes;
class Guided;
class GuidedState;
class GroupRoutes;
class Harvester;
class HarvestRoutes;
class Tags;
class CameraTalk;
class HubIdentity;
class HubLog;
class HubServers;
class LiveView;
class LockEvents;
class LockService;
class TrackingService;
class ZoneService;
class LockTraces;
class Notify;
class Owner;
class PeopleRoutes;
class Playbacks;
class Ptz;
class Events;
class LookRoutes;
class LookService;
class Recognition;
class Recorder;
class Remote;
class Reviewer;
class TrackFeed;
class RuleService;
class SampleCapture;
class SampleRoutes;
class SettingsRoutes;
class SampleThumbs;
class EnrolRoutes;
class Shares;
class Sound;
class StatsReport;
class SuggestRoutes;
class TagEnrolment;
class TalkCalls;
class Upkeep;
class UnknownClusters;
class UnknownRoutes;
class ViewService;

// How Run ended when it did not fail.
enum class RunEnd {
  kStopped,  // the run's stop token; nothing else to do
  kReset,    // a factory reset wiped the data directory: build a new worker
  kRestart,  // an update was installed: end the process
};

class Worker {
 public:
  // Builds the worker. Throws the first step's error (the store, the
  // identity, the certificate, the pairing row, a listener: "worker:
  // refusing to listen on public address ..." and the bind errors of
  // httpserver::Listen) after releasing what earlier steps made. A data
  // directory holding kResetMarker (wipe.h) is wiped first; when that fails
  // New throws kErrResetIncomplete.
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

  // Performs a reset level (reset.h). Throws kErrBadReset for a wrong
  // confirmation or level, else a failing step's error (result partly filled).
  ResetResult Reset(const ResetRequest& request, std::string_view via);

  // The handlers of every feature, bound by route key: the rows of the API
  // listener, and the admin-only rows of the admin socket.
  RouteBindings ApiBindings();
  RouteBindings AdminBindings();
  // Replaces the stand-ins of features built elsewhere (analysis, the
  // viewer registry, lock firing, the gallery); the state hub's calls stay
  // with the hub. Before Run.
  void SetNeighbours(std::shared_ptr<Neighbours> neighbours);

  const Config& config() const { return cfg_; }
  store::Store& store() { return *store_; }
  const std::string& WorkerId() const;
  // The addresses the listeners are bound to ("[::]:8444").
  const std::string& PairAddress() const;
  const std::string& ApiAddress() const;

  // The services; each header states its contract and threading.
  HubIdentity& identity() { return *identity_; }
  Cameras& cameras() { return *cameras_; }
  LiveView& liveview() { return *liveview_; }
  Shares& shares() { return *shares_; }
  Owner& owner() { return *owner_; }
  Remote& remote() { return *remote_; }
  RuleService& Rules() { return *rules_; }
  Notify& Notifications() { return *notify_; }
  Sound& sound() { return *sound_; }
  Ptz& ptz() { return *ptz_; }
  TalkCalls& talk() { return *talk_; }
  worker::Recorder& recorder() { return *recorder_; }
  Recognition& recognition() { return *recognition_; }
  Reviewer& reviewer() { return *reviewer_; }
  LockService& locks() { return *locks_; }
  TrackingService& tracking() { return *tracking_; }
  ZoneService& zones() { return *zones_; }
  // Decision traces, tuning and metrics; the lock callback hands it every update.
  LockTraces& traces() { return *traces_; }
  TrackFeed& track_feed() { return *track_feed_; }
  // Presence sightings and the presence step.
  Sightings& sightings() { return *sightings_; }
  // Gesture check-ins: the pipeline's question and the engine's gestures.
  Gestures& gestures() { return *gestures_; }
  // Enrolment of the samples that tags add; its followers run in the run's tasks.
  TagEnrolment& enrolment() { return *enrolment_; }
  // The camera view priors; made once with the worker.
  ViewService& views() { return *views_; }
  // The look learning service; null when the gallery key could not be read.
  LookService* look() { return look_.get(); }
  // The pose estimator of the loaded vision for the readers of person
  // crops; replaced by tests before use, read from any thread after.
  PoseSource& pose_source() { return pose_source_; }
  Upkeep& upkeep() { return *upkeep_; }
  // The samples' drawn thumbnails and skeleton records, whose entries a
  // person's deletion drops (ForgetPerson).
  SampleThumbs& sample_thumbs() { return *sample_thumbs_; }
  // The unknown-face clusters; DropUnknown after any change to their table.
  UnknownClusters& unknown() { return *unknown_; }
  // The guided enrolment sessions.
  Guided& guided() { return *guided_; }
  // The WebRTC engine: the media port and the viewers' state hub. Until
  // Run closes the worker.
  live::RtcEngine& rtc() { return *rtc_; }

 private:
  explicit Worker(Config config);

  // Brings analysis and recording in line with the enabled cameras (none
  // record while recording is paused), after queueing the stream probes
  // that have become stale.
  void SyncAnalysis();
  // Tells the analysis the animal classes rules and zones need now.
  void RefreshAnimals();
  // The analysis load-shedding level: the configuration's, else the
  // pipeline's; 0 without analysis.
  int DegradeLevel() const;
  // The live HD viewing and the pipeline's HD decoding, for the gesture
  // load-shedding detail.
  GestureLoad GestureLoadNow();
  // Whether the gallery holds the group with a name; false without one.
  bool HasNamedGroup(std::string_view id);
  void AskRestart();           // ends Run with RunEnd::kRestart
  void RefreshCamerasLater();  // refreshes the camera list on a task, after a sign-in
  // Marks the data directory for the wipe, keeps the via and fires the
  // reset signal, waking Run and every loop; at most once, later calls do
  // nothing. Throws when the mark cannot be written (nothing is fired).
  void AskFactoryReset(std::string_view via);
  void ResetOwner(ResetResult& result);  // the pairing row to unpaired, the owner dropped
  // Closes the services, the listeners, the media port, the providers and
  // the store, in that order; once.
  void Close();

  Config cfg_;
  base::Clock& clock_;
  int64_t started_ms_ = 0;
  // Which guided session runs; made first, as recognition's gallery yields to it.
  std::unique_ptr<GuidedState> guided_state_;

  // Made by New, in step order; released in reverse when a step throws.
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<HubLog> log_;            // system events and the admin journal
  std::unique_ptr<HubIdentity> identity_;  // before everything that checks a caller
  std::unique_ptr<Cameras> cameras_;
  // HubNeighbours over the engine's state hub once New made the engine.
  std::shared_ptr<Neighbours> nb_ = std::make_shared<StandInNeighbours>();
  std::unique_ptr<Shares> shares_;      // its registry's tracking tasks run in tasks_
  std::unique_ptr<LockService> locks_;  // before notify_, which answers lock incidents with it
  std::unique_ptr<LockEvents> lock_events_;  // closed after the engine that reports to it
  std::unique_ptr<TrackingService> tracking_;  // over locks_' camera check; before the analysis reads it
  std::unique_ptr<LockTraces> traces_;  // over locks_; closed before the store
  std::unique_ptr<Notify> notify_;      // before rules_, whose executor hooks use it
  std::unique_ptr<RuleService> rules_;
  std::unique_ptr<live::RtcEngine> rtc_;        // owns the media port
  std::unique_ptr<EventHub> review_hub_;        // rtc_'s state hub as the reviewer publishes to it
  std::unique_ptr<Reviewer> reviewer_;          // before the tee that feeds it
  std::unique_ptr<TrackFeed> track_feed_;       // before the engine that feeds it
  std::unique_ptr<Playbacks> playbacks_;        // the recorded-video sessions over rtc_
  std::unique_ptr<LiveView> liveview_;          // the live sessions over rtc_
  std::unique_ptr<worker::Recorder> recorder_;  // after the engine; holds the event tee
  std::unique_ptr<HubServers> servers_;
  std::unique_ptr<Upkeep> upkeep_;  // after the listeners
  std::unique_ptr<Admin> admin_;    // after the upkeep
  // After the listeners and the admin socket; publishes through recorder_'s tee.
  std::unique_ptr<Recognition> recognition_;
  std::unique_ptr<TagEnrolment> enrolment_;  // after recognition_, whose gallery it uses
  std::unique_ptr<ViewService> views_;       // after recognition_, whose gallery it reads
  std::unique_ptr<EventPeopleRoutes> event_people_routes_;
  std::shared_ptr<LookService> look_;  // after views_; recognition_ closes it
  std::unique_ptr<LookRoutes> look_routes_;
  PoseSource pose_source_;  // over recognition_'s vision
  // Its harvests run in tasks_, so they end before the store and gallery close.
  std::unique_ptr<Harvester> harvester_;
  std::unique_ptr<HarvestRoutes> harvest_routes_;
  std::unique_ptr<Tags> tags_;  // after harvester_ and enrolment_; its tasks run in tasks_
  std::unique_ptr<FaceRoutes> face_routes_;
  std::unique_ptr<CheckinState> checkin_;  // the sealer, member information, forgetting people
  std::unique_ptr<CheckinRoutes> checkin_routes_;  // points, settings and group members
  std::unique_ptr<Presence> presence_;             // automatic check-ins and presence moves
  std::unique_ptr<CheckinRules> checkin_rules_;    // its firings run in tasks_
  std::unique_ptr<CheckinGreeter> greeter_;        // its speech runs in tasks_
  std::unique_ptr<CheckinEvents> checkin_events_;  // check-ins from the tee's events
  std::unique_ptr<CheckinPoints> checkin_points_;  // the points sightings read, cached
  std::unique_ptr<Sightings> sightings_;           // presence from sightings and time
  std::unique_ptr<CheckinStatus> checkin_status_;  // the presence status route
  std::unique_ptr<CheckinApi> checkin_api_;        // check-ins: listing, edits, review, summary, export
  std::unique_ptr<CheckinLoop> checkin_loop_;      // the presence step, a job of periodic_
  std::unique_ptr<Crossings> crossings_;           // check-ins from tracks, on the track feed's task
  std::unique_ptr<Gestures> gestures_;             // gesture check-ins; their task runs in tasks_
  std::unique_ptr<PeopleRoutes> people_routes_;
  std::unique_ptr<GroupRoutes> group_routes_;
  std::unique_ptr<Events> events_;        // the events API over the reviewer and recording
  std::unique_ptr<StatsReport> stats_;    // the statistics report over the store and check-ins
  Bucket upload_limit_{30, std::chrono::seconds(2)};  // every sample upload takes a token
  std::unique_ptr<SampleThumbs> sample_thumbs_;       // after recognition_, whose gallery and pose it uses
  std::unique_ptr<SampleRoutes> sample_routes_;
  std::unique_ptr<EnrolRoutes> enrol_routes_;
  std::unique_ptr<SettingsRoutes> settings_routes_;
  std::unique_ptr<SampleCapture> sample_capture_;
  std::unique_ptr<UnknownClusters> unknown_;  // its passes run on periodic_, in tasks_
  std::unique_ptr<UnknownRoutes> unknown_routes_;
  std::unique_ptr<SuggestRoutes> suggest_routes_;  // its trusted waits run in tasks_
  std::unique_ptr<Guided> guided_;                 // its session tasks run in tasks_
  std::unique_ptr<Remote> remote_;        // after the admin socket, before owner_, whose changes it follows
  std::unique_ptr<Owner> owner_;          // made last
  std::unique_ptr<Sound> sound_;          // after the providers
  std::unique_ptr<CameraMotors> motors_;  // the cameras' side of ptz_
  std::shared_ptr<ZoneService> zones_;  // before ptz_ and the notifications, which ask its watcher
  std::unique_ptr<Ptz> ptz_;
  std::unique_ptr<CameraTalk> talk_cameras_;  // the cameras' side of talk_
  std::unique_ptr<TalkCalls> talk_;           // after the sound

  base::Signal reset_, restart_;
  std::mutex reset_via_mu_;
  std::string reset_via_;  // guarded by reset_via_mu_
  // Run's wait: what ends it.
  std::mutex run_mu_;
  std::condition_variable_any run_cv_;
  std::string server_error_;  // guarded by run_mu_
  bool closed_ = false;

  // Last but one, so it is destroyed first: no task outlives what it uses.
  TaskGroup tasks_;
  // The run's periodic jobs on one timer queue, their rounds run in tasks_;
  // the activity loop is one of them, and periodic_ stops before it goes.
  std::unique_ptr<Activity> activity_;
  Periodic periodic_{clock_, tasks_};
};

}  // namespace tavrel::worker
