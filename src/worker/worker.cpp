#include "worker/worker.h"

#include <set>

#include "analysis/vision_setup.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/log.h"
#include "base/startup_pages.h"
#include "base/version.h"
#include "checkin/labels.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "httpserver/lan.h"
#include "live/rtc_engine.h"
#include "live/rtc_session.h"
#include "live/slot_start.h"
#include "live/slot_state.h"
#include "live/stream.h"
#include "provider/rtsp/provider.h"
#include "recording/manager.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "worker/activity/activity.h"
#include "worker/admin/admin.h"
#include "worker/admin/admin_routes.h"
#include "worker/cameras/camera_motors.h"
#include "worker/cameras/camera_talk.h"
#include "worker/cameras/cameras.h"
#include "worker/checkin/checkin_routes.h"
#include "worker/checkin/checkin_api.h"
#include "worker/checkin/checkin_events.h"
#include "worker/checkin/checkin_greet.h"
#include "worker/checkin/checkin_loop.h"
#include "worker/checkin/checkin_points.h"
#include "worker/checkin/checkin_rules.h"
#include "worker/checkin/checkin_status.h"
#include "worker/checkin/checkin_state.h"
#include "worker/checkin/crossings.h"
#include "worker/checkin/gestures.h"
#include "worker/checkin/presence.h"
#include "worker/checkin/sightings.h"
#include "worker/events/analysis_status.h"
#include "worker/events/enrol_after_tags.h"
#include "worker/events/events.h"
#include "worker/events/face_routes.h"
#include "worker/frames/clip_parts.h"
#include "worker/harvest/harvest_routes.h"
#include "worker/harvest/harvester.h"
#include "worker/hub/errors.h"
#include "worker/hub/hub_log.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/hub/identity.h"
#include "worker/hub/servers.h"
#include "worker/liveview/live_view.h"
#include "worker/liveview/playback_sessions.h"
#include "worker/locks/lock_events.h"
#include "worker/guided/guided_session.h"
#include "worker/locks/lock_incidents.h"
#include "worker/locks/lock_neighbours.h"
#include "worker/locks/lock_of_event.h"
#include "worker/locks/lock_service.h"
#include "worker/locks/lock_traces.h"
#include "worker/look/look_routes.h"
#include "worker/look/look_wiring.h"
#include "worker/owner/owner.h"
#include "worker/people/enrol_routes.h"
#include "worker/people/event_people_routes.h"
#include "worker/people/family.h"
#include "worker/people/group_routes.h"
#include "worker/people/people_routes.h"
#include "worker/people/sample_capture.h"
#include "worker/people/sample_routes.h"
#include "worker/people/settings_routes.h"
#include "worker/people/sample_thumbs.h"
#include "worker/people/suggestions.h"
#include "worker/people/tag_samples.h"
#include "worker/people/view_service.h"
#include "worker/ptz/ptz.h"
#include "worker/recognition/animals.h"
#include "worker/recognition/engine_rules.h"
#include "worker/recognition/figures.h"
#include "worker/recognition/recognition.h"
#include "worker/recognition/tracking.h"
#include "worker/tracking/tracking_service.h"
#include "worker/zones/zone_service.h"
#include "worker/recorder/recorder.h"
#include "worker/remote/remote.h"
#include "worker/review/reviewer.h"
#include "worker/review/track_feed.h"
#include "worker/ruleset/notify.h"
#include "worker/ruleset/rule_service.h"
#include "worker/shares/shares.h"
#include "worker/sound/alarm_watch.h"
#include "worker/sound/audio.h"
#include "worker/stats/stats_report.h"
#include "worker/tags/tags.h"
#include "worker/talk/talk_calls.h"
#include "worker/unknown/face_embedder.h"
#include "worker/unknown/unknown_clusters.h"
#include "worker/unknown/unknown_routes.h"
#include "worker/upkeep/upkeep.h"
#include "worker/wipe.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

// The shutdown's grace for requests in flight, both servers together.
constexpr milliseconds kShutdownGrace{3'000};
// A periodic job's first round, at once.
constexpr milliseconds kNow{0};
// When the start is over (models loaded, listeners open, the loops' first
// rounds run): the code that ran only for it can go.
constexpr milliseconds kStarted{10'000};

// How long Run waits for its tasks after asking them to stop; every loop
// waits on the stop token, so they end within one wake-up.
constexpr milliseconds kTaskJoinLimit{5'000};

uint16_t MediaPortOf(const std::string& listen) {
  const auto parts = base::SplitHostPort(listen);
  if (!parts) throw Error("worker: bad media address \"" + listen + "\"");
  const std::string& port = parts->second;
  int p = 0;
  try {
    p = std::stoi(port);
  } catch (const std::exception&) {
    p = -1;
  }
  if (p < 0 || p > 65535) throw Error("worker: bad media address \"" + listen + "\"");
  return static_cast<uint16_t>(p);
}

// The recording manager; null while recording is off or before the recorder is made.
std::shared_ptr<recording::Manager> ManagerOf(const std::unique_ptr<Recorder>& recorder) {
  return recorder ? recorder->Manager() : nullptr;
}

// Recognition's part of the neighbours: restarting a camera's analysis.
class RecognitionNeighbours final : public StandInNeighbours {
 public:
  explicit RecognitionNeighbours(Recognition& recognition) : r_(recognition) {}
  void RestartCamera(const std::string& did) override {
    if (auto service = r_.Service()) service->Restart(did);
  }

 private:
  Recognition& r_;
};

}  // namespace

std::unique_ptr<Worker> Worker::New(Config config) {
  return std::unique_ptr<Worker>(new Worker(ApplyDefaults(std::move(config))));
}

Worker::Worker(Config config) : cfg_(std::move(config)), clock_(*cfg_.clock) {
  // A factory reset that was answered but not carried out is finished
  // before anything opens the data directory.
  if (auto via = PendingReset(cfg_.data_dir)) {
    log::Warn("finishing an interrupted factory reset");
    FinishFactoryReset(cfg_.data_dir, cfg_.session_path, *via);
  }

  guided_state_ = std::make_unique<GuidedState>();
  store_ = store::Store::Open(cfg_.data_dir);
  started_ms_ = clock_.NowMs();
  log_ = std::make_unique<HubLog>(*store_, clock_, cfg_.data_dir);
  const auto journal = [log = log_.get()](std::string_view action, std::string_view level, std::string_view via,
                                          std::vector<std::string> detail) {
    log->JournalEntry(action, level, via, std::move(detail));
  };
  const auto system_event = [log = log_.get()](std::string_view kind, std::string_view did, std::string_view detail) {
    log->SystemEvent(kind, did, detail);
  };
  // Who the hub is: the machine key, the certificate and the owner's keys.
  identity_ = std::make_unique<HubIdentity>(*store_, clock_, cfg_.data_dir, cfg_.time_zone);
  const std::string& worker_id = identity_->WorkerId();
  OwnerKeys* const owner_keys = &identity_->owner_keys();
  const ViewerContext& viewers = identity_->viewers();
  const auto name = [id = identity_.get()] { return id->Name(); };

  cameras_ = std::make_unique<Cameras>(
      CamerasOptions{store_.get(), &clock_, &cfg_, &tasks_, &periodic_, [this] { return nb_; }, system_event,
                     [this] { SyncAnalysis(); },
                     [this](const std::string& did) {
                       if (auto rec = ManagerOf(recorder_)) rec->Restart(did);
                     },
                     [this] { RefreshCamerasLater(); },
                     [this](const json::Json& event) { recorder_->Publisher().PublishEvent(event); },
                     [this](const std::string& did) {
                       const ActivityMap activities = activity_ ? activity_->Activities() : ActivityMap{};
                       auto it = activities.find(did);
                       return it == activities.end() ? std::string() : it->second;
                     },
                     [this] { return locks_->ArmedLocks(); }});
  sound_ = std::make_unique<Sound>(SoundOptions{
      .store = store_.get(),
      .clock = &clock_,
      .tasks = &tasks_,
      .periodic = &periodic_,
      .data_dir = cfg_.data_dir,
      .backend = cfg_.audio_backend,
      .time_zone = cfg_.time_zone,
      .capabilities = [this](const store::Camera& row) { return cameras_->CapabilitiesOf(row); },
      .provider_of = [this](const std::string& did) { return cameras_->ProviderOf(did); },
      .running_stream = [this](const std::string& did) { return cameras_->RunningStream(did); },
      .source = [this](const std::string& did, std::string_view quality) { return cameras_->Source(did, quality); },
      .stream_online =
          [this](const std::string& did) { return cameras_->CameraStream(did).state == live::StreamState::kOnline; },
      .keyframe_jpeg = [this](std::stop_token stop, const std::string& did, int width) -> std::optional<base::Bytes> {
        KeyframePicture p = liveview_->KeyframeJPEG(stop, did, width);
        if (p.status != 0) return std::nullopt;
        return std::move(p.jpeg);
      },
      .publish = [this](const store::Event& event) { cameras_->PublishWorkerEvent(event); },
      .executor = [this]() -> actions::Executor& { return rules_->Actions(); },
      .secrets = [this] { return &rules_->Secrets(); },
      .alert = [this](const std::string& event_id, const json::Json& value) { reviewer_->Alert(event_id, value); },
      .alert_recipients = [this](const std::string& did) { return zones_->watcher().AlertRecipients({did}); }});
  motors_ = std::make_unique<CameraMotors>(*cameras_, *store_);
  zones_ = std::make_shared<ZoneService>(ZoneServiceOptions{
      .store = store_.get(),
      .clock = &clock_,
      .zone = viewers.zone,
      .secrets = [this]() -> const rules::Secrets& { return rules_->Secrets(); },
      .hub = [this]() -> EventHub* { return review_hub_.get(); },
      .offline = [this](const std::string& did) { return cameras_->OpenOffline(did); },
      .analysis_runs =
          [this] {
            const auto service = recognition_ ? recognition_->Service() : nullptr;
            return service != nullptr && service->Running();
          },
      .has_group = [this](std::string_view id) { return HasNamedGroup(id); },
      .apply_animals = [this] { RefreshAnimals(); },
      .alerts = {.data_dir = cfg_.data_dir,
                 .executor = [this]() -> actions::Executor& { return rules_->Actions(); },
                 .camera_name =
                     [this](const std::string& did) { return recognition_ ? recognition_->CameraName(did) : ""; },
                 .viewers = viewers,
                 .owner = owner_keys,
                 .worker_id = worker_id},
      .groups_of = [this](const std::string& id) -> std::optional<std::vector<std::string>> {
        const auto gallery = recognition_ ? recognition_->Gallery() : nullptr;
        if (!gallery) return std::nullopt;
        return GroupIDsOf(gallery.get(), id);
      }});
  ptz_ = std::make_unique<Ptz>(PtzOptions{store_.get(), motors_.get(), &clock_, &tasks_,
                                          [this](const std::string& did, const json::Json& state) {
                                            if (rtc_) rtc_->hub().PublishControl(did, "ptz", state);
                                          },
                                          [this]() -> Neighbours& { return *nb_; },
                                          [this](const std::string& did) {
                                            return zones_->watcher().BindsCamera(did);
                                          }});
  talk_cameras_ = std::make_unique<CameraTalk>(
      *cameras_, *store_,
      [this](const std::string& id, const GrantView* asker) { return liveview_->LiveOrRelaySession(id, asker); });
  talk_ = std::make_unique<TalkCalls>(TalkOptions{store_.get(), talk_cameras_.get(), &clock_, &tasks_,
                                                  [this](const std::string& did, const json::Json& state) {
                                                    if (rtc_) rtc_->hub().PublishControl(did, "talk", state);
                                                  },
                                                  [this](const std::string& did) { sound_->InterruptSpeech(did); }});
  sound_->SetTalkCallOf([this](const std::string& did) { return talk_->CallOf(did) != nullptr; });

  shares_ = std::make_unique<Shares>(SharesOptions{
      store_.get(), &clock_, viewers, owner_keys, worker_id,
      [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
      [journal](std::string_view action, std::string_view via, std::vector<std::string> detail) {
        journal(action, "", via, std::move(detail));
      },
      [system_event](std::string_view kind, std::string_view detail) { system_event(kind, "", detail); },
      [this](const std::string& did, const std::string& quality) { return cameras_->Source(did, quality); }});
  locks_ = std::make_unique<LockService>(
      LockServiceOptions{.store = store_.get(),
                         .clock = &clock_,
                         .data_dir = cfg_.data_dir,
                         .time_zone = cfg_.time_zone,
                         .analysis_width = cfg_.analysis_width,
                         .tasks = &tasks_,
                         .analysis =
                             [this] {
                               auto service = recognition_ ? recognition_->Service() : nullptr;
                               return ServiceAnalysis(service && service->Running() ? service : nullptr);
                             },
                         .hub = [this]() -> live::Hub* { return rtc_ ? &rtc_->hub() : nullptr; },
                         .executor = [this]() -> actions::Executor& { return rules_->Actions(); },
                         .secrets = [this]() -> const rules::Secrets& { return rules_->Secrets(); },
                         .reload_rules = [this] { rules_->ReloadRules(); },
                         .cameras = cameras_.get(),
                         .capture_frame = cfg_.capture_frame,
                         .capture_detections = cfg_.capture_detections,
                         .gallery = [this] { return recognition_ ? recognition_->Gallery() : nullptr; }});
  tracking_ = std::make_unique<TrackingService>(TrackingServiceOptions{
      .store = store_.get(),
      .analysis = [this] { return ServiceTracking(recognition_ ? recognition_->Service() : nullptr); },
      .camera = [this](httpserver::ResponseWriter& w, const httpserver::Request& r) { return locks_->LockCamera(w, r); }});
  lock_events_ = std::make_unique<LockEvents>(LockEventsOptions{
      .store = store_.get(),
      .clock = &clock_,
      .data_dir = cfg_.data_dir,
      .time_zone = cfg_.time_zone,
      .locks = locks_.get(),
      .executor = [this]() -> actions::Executor& { return rules_->Actions(); },
      .secrets = [this]() -> const rules::Secrets& { return rules_->Secrets(); },
      .ptz_paused = [this](const std::string& did) { return ptz_->Paused(did); },
      .camera_name = [this](const std::string& did) { return recognition_ ? recognition_->CameraName(did) : ""; },
      .person_name = [this](const std::string& id) { return recognition_ ? recognition_->PersonName(id) : ""; },
      .groups_of =
          [this](const std::string& id) {
            return GroupIDsOf(recognition_ ? recognition_->Gallery().get() : nullptr, id);
          },
      .names_shown = [v = &viewers, owner_keys,
                      worker_id](const std::string& did) { return NamesShown(*v, *owner_keys, worker_id, did); },
      .alert = [this](const std::string& event_id, const json::Json& value) { reviewer_->Alert(event_id, value); }});
  traces_ = std::make_unique<LockTraces>(
      LockTracesOptions{.store = store_.get(),
                        .clock = &clock_,
                        .tasks = &tasks_,
                        .after = {},
                        .rereference = [this](const store::StoredLock& lock) { locks_->RenewLockReference(lock); },
                        .push_locks = [this](const std::string& did) { locks_->PushLocks(did); },
                        .lock_states = [this](const std::string& did) { return locks_->LockStates(did); }});
  NotifyOptions notify;
  notify.store = store_.get();
  notify.incidents = std::make_shared<LockIncidents>(*locks_, zones_);
  notify.clock = &clock_;
  notify.worker_id = worker_id;
  notify.owner = owner_keys;
  notify.viewers = viewers;
  notify.executor = [this]() -> actions::Executor& { return rules_->Actions(); };
  notify.cloud_account = [path = store_->Path("cloud.json")]() -> std::string {
    try {
      auto link = cloud::LoadCloudLink(path);
      return link ? link->account_id : "";
    } catch (const std::exception&) {
      return "";
    }
  };
  notify.rules = [this]() -> RuleService& { return *rules_; };
  notify_ = std::make_unique<Notify>(std::move(notify));
  rules_ = std::make_unique<RuleService>(RuleServiceOptions{
      store_.get(), &clock_, cfg_.time_zone, LinkedCloud(store_->Path("cloud.json"), identity_->Machine(), cfg_.allow_insecure_cloud),
      [this](const actions::Run& run, const rules::Action& a, const std::string& text) {
        return sound_->SpeakerAction({run.source, run.rule_id, run.occ.did, run.occ.person_id, run.test}, text, a);
      },
      [this](actions::Hooks& h) { notify_->FillHooks(h); },
      [this](const rules::Rule& rule, std::stop_token stop) { return sound_->alarms().TestRule(rule, stop); },
      [this] { return recognition_ ? recognition_->Gallery() : nullptr; },
      [this](const base::Deadline& ctx, const rules::Rule& rule) {
        return checkin_rules_->TestCheckinRule(ctx, rule);
      }});
  MediaPortOf(cfg_.rtc.listen);  // refuses a bad address before anything binds
  live::RtcOptions rtc;
  rtc.listen = cfg_.rtc.listen;
  rtc.ice_servers = cfg_.rtc.ice_servers;
  rtc.clock = &clock_;
  rtc_ = std::make_unique<live::RtcEngine>(std::move(rtc));
  // The analysis load-shedding level sizes the mosaic.
  rtc_->SetLoad([this] { return DegradeLevel(); });
  nb_ = std::make_shared<HubNeighbours>(rtc_->hub(),
                                        std::make_shared<LockNeighbours>(*locks_, lock_events_.get(), std::move(nb_)));
  // Display names for event objects, from recognition once it is open, and
  // the forgetting of an event's recording; the reviewer and the events API
  // share them.
  const analysis::NameOf camera_name = [this](const std::string& did) {
    return recognition_ ? recognition_->CameraName(did) : "";
  };
  const analysis::NameOf person_name = [this](const std::string& id) {
    return recognition_ ? recognition_->PersonName(id) : "";
  };
  const auto delete_recording = [this](const std::string& id) {
    if (auto rec = ManagerOf(recorder_)) rec->DeleteEvent(id);
  };
  review_hub_ = std::make_unique<HubEvents>(rtc_->hub());
  reviewer_ = std::make_unique<Reviewer>(
      ReviewerOptions{.store = store_.get(),
                      .clock = &clock_,
                      .data_dir = cfg_.data_dir,
                      .hub = review_hub_.get(),
                      .event_update =
                          [this](const recording::Event& ev) {
                            if (auto rec = ManagerOf(recorder_)) rec->EventUpdate(ev);
                          },
                      .delete_event = delete_recording,
                      .with_clip = [this](json::Json& event) { recorder_->WithClip(event); },
                      .camera_name = camera_name,
                      .person_name = person_name,
                      .groups_of =
                          [this](const std::string& person_id) {
                            return GroupIDsOf(recognition_ ? recognition_->Gallery().get() : nullptr, person_id);
                          },
                      .lock_of_event = [this](std::string_view kind,
                                              std::string_view label) { return LockOfEvent(*store_, kind, label); },
                      .fired =
                          [this](const std::string& event_id) {
                            analysis::Engine* engine = recognition_ ? recognition_->engine() : nullptr;
                            return engine != nullptr && !engine->Fired(event_id).empty();
                          }});
  activity_ = std::make_unique<Activity>(ActivityOptions{
      .analysis_status =
          [this] {
            const auto service = recognition_ ? recognition_->Service() : nullptr;
            return service ? service->Status() : json::Json();
          },
      .armed_locks = [this] { return locks_->ArmedLocks(); },
      .publish = [this](const std::string& did, const std::string& activity,
                        int64_t locks) { rtc_->hub().PublishActivity(did, activity, locks); },
      .motion =
          [this](const std::map<std::string, bool, std::less<>>& moving) {
            if (auto rec = ManagerOf(recorder_)) rec->Motion(moving);
          },
  });
  playbacks_ = std::make_unique<Playbacks>(PlaybackOptions{
      store_.get(), &clock_, [this] { return ManagerOf(recorder_); }, rtc_.get(),
      [this](const std::shared_ptr<live::RtcSession>& s, const ViewerEntry& e) { shares_->Registry().Track(s, e); }});
  liveview_ = std::make_unique<LiveView>(LiveViewOptions{
      store_.get(), &clock_, cfg_.data_dir, &tasks_, cameras_.get(), rtc_.get(), viewers,
      [this](std::shared_ptr<const GrantView> view) { return shares_->SharedSource(std::move(view)); },
      [this](const std::shared_ptr<live::RtcSession>& s, const ViewerEntry& e) { shares_->Registry().Track(s, e); },
      [this] { return remote_->RemoteSessions(); }, [this] { return nb_; }});
  const std::string zone_name = cfg_.time_zone.empty() ? "Local" : cfg_.time_zone;
  recorder_ = std::make_unique<worker::Recorder>(RecorderOptions{
      .store = store_.get(),
      .clock = &clock_,
      .data_dir = cfg_.data_dir,
      .disabled = cfg_.disable_recording,
      .zone = viewers.zone,
      .zone_name = zone_name,
      .source = [this](std::string_view did, std::string_view quality) { return cameras_->Source(did, quality); },
      .close_playbacks =
          [this] {
            if (playbacks_) playbacks_->CloseAll();
          },
      .sync_analysis = [this] { SyncAnalysis(); },
      .journal = [journal](std::string_view action,
                           std::vector<std::string> detail) { journal(action, "", "owner", std::move(detail)); },
      .worker =
          [this, name, zone_name] {
            const std::optional<bool> synced = upkeep_->ClockSynced();
            return json::OrderedJson{
                {"worker_id", WorkerId()},
                {"name", name()},
                {"version", kVersion},
                {"time_ms", clock_.NowMs()},
                {"timezone", zone_name},
                {"clock_synced", synced ? json::OrderedJson(*synced) : json::OrderedJson(nullptr)}};
          },
      .events = std::make_unique<HubEvents>(rtc_->hub()),
      .reviewer = reviewer_.get(),
      .checkin_observe =
          [this](const std::string& id) {
            if (checkin_events_) checkin_events_->Observe(id);
          }});
  rtc_->SetPlayback(
      [this](const std::string& id, const live::RtcSession& asking) { return playbacks_->Stream(id, asking); });
  // Answers offer the router's public address once the mapper has one;
  // the mapper starts in Run before any request can open a session.
  rtc_->SetPublicCandidates(
      [this] { return upkeep_ ? upkeep_->PublicCandidates() : std::vector<webrtc::PublicCandidate>{}; });

  servers_ = std::make_unique<HubServers>(cfg_);
  const int pair_port = servers_->PairPort();
  upkeep_ = std::make_unique<Upkeep>(UpkeepOptions{
      .config = &cfg_,
      .clock = &clock_,
      .tasks = &tasks_,
      .periodic = &periodic_,
      .store = store_.get(),
      .worker_id = worker_id,
      .pair_port = pair_port,
      .name = name,
      .paired = [id = identity_.get()] { return id->Paired(); },
      .media_addrs = [this] { return rtc_ ? rtc_->MediaAddrs() : std::vector<webrtc::TransportAddress>{}; },
      .streams = [this] { return cameras_->StreamTable(); },
      .journal = journal,
      .system_event = system_event,
      .restart = [this] { AskRestart(); },
      .analysis_metrics =
          [this](MetricsInput& in) {
            const auto service = recognition_->Service();
            analysis::Engine* engine = recognition_->engine();
            AddAnalysisFigures(in, service ? service->PipelineStats() : std::nullopt,
                               engine ? std::optional(engine->AlertLatency()) : std::nullopt,
                               DegradeLevel());
            if (tags_) {
              const Tags::FinishingFigures f = tags_->Finishing();
              in.tag_batches_waiting = f.waiting;
              in.tag_batches_left = f.left_over;
            }
          }});
  admin_ = std::make_unique<Admin>(
      AdminOptions{.store = store_.get(),
                   .clock = &clock_,
                   .config = &cfg_,
                   .worker_id = worker_id,
                   .key_fingerprint = identity_->Machine()->KeyFingerprint(),
                   .pair_port = pair_port,
                   .started_ms = started_ms_,
                   .name = name,
                   .journal = journal,
                   .system_event = system_event,
                   .mihome = [this] { return &cameras_->MiHome(); },
                   .online = [this](const std::string& did) { return cameras_->Online(did); },
                   .refresh_cameras_later = [this] { RefreshCamerasLater(); },
                   .sync_analysis = [this] { SyncAnalysis(); },
                   .streams = [this] { return cameras_->StreamTable(); },
                   .live_sessions = [this] { return liveview_->LiveSessionCount(); },
                   .slot_starts = [this] { return rtc_ ? rtc_->SlotStarts() : std::vector<live::SlotStart>{}; },
                   .relay_online = [this] { return remote_->RelayOnline(); },
                   .account_key = [owner_keys] { return owner_keys->Account() != nullptr; },
                   .grant_json = [this](const store::StoredGrant& grant) { return shares_->GrantJson(grant); },
                   .close_shared = [this](const std::string& id) { shares_->Shared().CloseShared(id); },
                   .cpu_percent = [this] { return upkeep_->CpuPercent(); },
                   .update_offer = [this] { return upkeep_->UpdateOffer(); },
                   .connectivity = [this] { return upkeep_->ConnectivityStatus(); },
                   .reset = [this](const ResetRequest& request, std::string_view via) { return Reset(request, via); },
                   .factory_reset = [this](std::string_view via) { AskFactoryReset(via); },
                   .analysis_status =
                       [this] {
                         const auto service = recognition_ ? recognition_->Service() : nullptr;
                         return AnalysisStatus(service.get(), recognition_ ? recognition_->VisionWhy() : "");
                       }});

  servers_->ListenAdmin(cfg_.data_dir);

  track_feed_ = std::make_unique<TrackFeed>(
      TrackFeedOptions{.store = store_.get(),
                       .clock = &clock_,
                       .tasks = &tasks_,
                       .data_dir = cfg_.data_dir,
                       .observe = [this](const std::string& event_id) { reviewer_->Observe(event_id); },
                       .ptz_paused = [this](const std::string& did) { return ptz_->Paused(did); },
                       .zone_track = [this](const analysis::TrackPath& report,
                                            const zones::Regions& camera_zones) {
                         zones_->watcher().Track(report, camera_zones);
                       },
                       .crossings =
                           [this](TrackState& st, const analysis::TrackPath& report) {
                             if (crossings_) crossings_->Update(st, report);
                           },
                       .sight =
                           [this](const std::string& did, const store::Event& ev, const std::string& person,
                                  const std::vector<std::string>& groups, const std::vector<int64_t>& times) {
                             if (sightings_)
                               sightings_->Sight(*checkin_points_->Get(), did, &ev, person, groups, times);
                           }});
  recognition_ = std::make_unique<Recognition>(RecognitionOptions{
      .store = store_.get(),
      .clock = &clock_,
      .config = &cfg_,
      .publisher = &recorder_->Publisher(),
      .actions = [this]() -> actions::Executor& { return rules_->Actions(); },
      .rule_secrets = [this]() -> const rules::Secrets& { return rules_->Secrets(); },
      .reseal_rules = [this] { rules_->ResealRules(); },
      .tracking = [this](const std::string& did) { return tracking_->AnalysisTracking(did); },
      .zones = [this](const std::string& did) { return rules_->RuleZones(did); },
      .push_group = [this](const store::Event& row) { return reviewer_->PushGroup(row); },
      .on_track = [this](const analysis::TrackPath& report) { track_feed_->OnTrack(report); },
      .on_gesture =
          [this](const analysis::GestureEvent& g) {
            if (gestures_) gestures_->OnGesture(g);
          },
      .gesture = [this](const std::string& did,
                        const vision::pipeline::GestureQuery& q) -> vision::pipeline::GesturePlan {
        return gestures_ ? gestures_->Query(did, q) : vision::pipeline::GesturePlan{};
      },
      // The decision traces see every report first, whatever its form.
      .on_lock =
          [this](const analysis::LockUpdate& update) {
            traces_->TraceLock(update);
            lock_events_->OnLock(update);
          },
      .source = [this](std::string_view did, std::string_view quality) { return cameras_->Source(did, quality); },
      .provider_ready =
          [this](const std::string& did) {
            provider::Provider* p = cameras_->ProviderOf(did);
            return p != nullptr && p->Ready();
          },
      .recording = [this] { return ManagerOf(recorder_); },
      .schedule_stream_probes = [this] { cameras_->ScheduleStreamProbes(); },
      .locks = [this](const std::string& did) { return locks_->AnalysisLocks(did); },
      .guided_yield = [this] { GuidedYield(*guided_state_, clock_, tasks_.token()); },
      .end_all_guided = [this] { EndAllGuided(*guided_state_, clock_); },
      .load_vision = {}});
  rules_->SetEngine(std::make_shared<EngineRules>(
      *recognition_->engine(), [this]() -> actions::Executor& { return rules_->Actions(); }, clock_,
      [this] { RefreshAnimals(); },
      [this](const base::Deadline& ctx, const rules::Rule& rule) { return lock_events_->TestLockRule(ctx, rule); }));
  nb_ = std::make_shared<HubNeighbours>(
      rtc_->hub(), std::make_shared<LockNeighbours>(*locks_, lock_events_.get(),
                                                    std::make_shared<RecognitionNeighbours>(*recognition_)));
  enrolment_ = std::make_unique<TagEnrolment>(TagEnrolmentOptions{
      .clock = &clock_, .tasks = &tasks_, .gallery = [this] { return recognition_->Gallery(); }, .after_read = {}});
  views_ = std::make_unique<ViewService>(ViewServiceOptions{
      .store = store_.get(), .clock = &clock_, .gallery = [this] { return recognition_->Gallery(); }});
  LookOptions look_options = WorkerLookOptions(*store_, clock_, cfg_.time_zone, *recognition_, views_.get());
  const auto look_describer = look_options.describer;
  look_ = OpenLook(std::move(look_options));
  recognition_->SetLook(look_);
  look_routes_ = std::make_unique<LookRoutes>([this] { return look_.get(); }, views_.get());
  face_routes_ =
      std::make_unique<FaceRoutes>(FaceRoutesOptions{.store = store_.get(),
                                                     .data_dir = cfg_.data_dir,
                                                     .gallery = [this] { return recognition_->Gallery(); },
                                                     .vision_why = [this] { return recognition_->VisionWhy(); },
                                                     .enrolment = enrolment_.get()});
  pose_source_ = VisionPoseSource([this] { return recognition_->vision(); });
  event_people_routes_ = std::make_unique<EventPeopleRoutes>(PeopleContext{
      .store = store_.get(), .data_dir = cfg_.data_dir, .clock = &clock_, .person_name = person_name});
  checkin_ = std::make_unique<CheckinState>(*store_);
  checkin_routes_ = std::make_unique<CheckinRoutes>(CheckinRoutesOptions{
      .store = store_.get(),
      .clock = &clock_,
      .state = checkin_.get(),
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .tracking_zone = [this](const std::string& did, const std::string& zone) {
        return track_feed_->TrackingZone(did, zone).has_value();
      },
      .gesture_available = [this](const checkin::Point& p) { return gestures_->Available(p); },
      .gesture_detail = [this](const std::string& reason) { return gestures_->Detail(reason); }});
  presence_ = std::make_unique<Presence>(PresenceOptions{.store = store_.get(),
                                                         .clock = &clock_,
                                                         .zone = viewers.zone,
                                                         .state = checkin_.get(),
                                                         .hub = review_hub_.get(),
                                                         .person_name = person_name,
                                                         .zone_checkin =
                                                             [this](const FinalCheckin& f) {
                                                               zones_->watcher().Checkin(f);
                                                             },
                                                         .greet_checkin =
                                                             [this](const FinalCheckin& f) { greeter_->Greet(f); },
                                                         .fire_rules =
                                                             [this](const std::string& replaced, const FinalCheckin& f) {
                                                               checkin_rules_->FireCheckinRules(replaced, f);
                                                             }});
  checkin_rules_ = std::make_unique<CheckinRules>(CheckinRulesOptions{
      .store = store_.get(),
      .clock = &clock_,
      .zone = viewers.zone,
      .data_dir = cfg_.data_dir,
      .state = checkin_.get(),
      .hub = review_hub_.get(),
      .secrets = [this]() -> const rules::Secrets& { return rules_->Secrets(); },
      .executor = [this]() -> actions::Executor& { return rules_->Actions(); },
      .gallery = [this] { return recognition_ ? recognition_->Gallery() : nullptr; },
      .camera_name = camera_name,
      .person_name = person_name,
      .load_point = [this](const std::string& id) { return checkin_routes_->LoadPoint(id); },
      .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); }});
  greeter_ = std::make_unique<CheckinGreeter>(CheckinGreetOptions{
      .store = store_.get(),
      .clock = &clock_,
      .occurrence = [this](const FinalCheckin& f) { return checkin_rules_->Occurrence(f); },
      .executor = [this]() -> actions::Executor& { return rules_->Actions(); },
      .audio_lang = [this] { return sound_ ? sound_->AudioLang() : std::string("en"); },
      .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); }});
  checkin_events_ = std::make_unique<CheckinEvents>(CheckinEventsOptions{
      .presence = presence_.get(),
      // The cache: decoding every point per event would cost more than the
      // rest of the observer.
      .points = [this] { return *checkin_points_->Get(); },
      .remember_identified = [this](const store::Event& ev) { track_feed_->RememberIdentified(ev); },
      .person_name = person_name,
      .sight =
          [this](const std::vector<checkin::Point>& points, const store::Event& ev, const std::vector<int64_t>& times) {
            sightings_->Sight(points, ev.did, &ev, ev.person_id, ev.group_ids, times);
          }});
  checkin_points_ = std::make_unique<CheckinPoints>(clock_, [this] { return checkin_routes_->LoadPoints(); });
  sightings_ = std::make_unique<Sightings>(
      SightingsOptions{.presence = presence_.get(),
                       .points = [this] { return checkin_routes_->LoadPoints(); },
                       .groups_of =
                           [this](const std::string& id) {
                             return GroupIDsOf(recognition_ ? recognition_->Gallery().get() : nullptr, id);
                           }});
  crossings_ = std::make_unique<Crossings>(
      CrossingsOptions{.presence = presence_.get(),
                       .events = checkin_events_.get(),
                       .points = [this] { return checkin_points_->Get(); },
                       .zones = [this](const std::string& did) { return track_feed_->CameraZones(did); }});
  gestures_ = std::make_unique<Gestures>(GesturesOptions{
      .presence = presence_.get(),
      .load_points = [this] { return checkin_routes_->LoadPoints(); },
      .tracking_zone = [this](const std::string& did,
                              const std::string& zone) { return track_feed_->TrackingZone(did, zone); },
      .degrade_level = [this] { return DegradeLevel(); },
      .pose_why = [this]() -> std::string {
        if (cfg_.pose_loaded) return "";
        const analysis::Vision* v = recognition_->vision();
        if (v == nullptr) return "pose_model_missing";
        if (v->pose) return "";
        return v->pose_why.empty() ? "pose_model_missing" : v->pose_why;
      },
      .load = [this] { return GestureLoadNow(); },
      .identified = [this](const std::string& id) { return track_feed_->Identified(id); },
      .checkin_rules =
          [this] {
            std::vector<rules::Rule> out;
            for (CheckinRule& r : checkin_rules_->Rules()) {
              r.rule.last_fired = r.last_fired_ms / 1000;
              out.push_back(std::move(r.rule));
            }
            return out;
          },
      .fire =
          [this](const rules::Rule& rule, const std::string& event_id, int64_t now_ms, const rules::Occurrence& occ) {
            checkin_rules_->Fire(event_id, now_ms, rule, occ);
          },
      .camera_name = [this](const std::string& did) { return recognition_->CameraName(did); },
      .spawn = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); }});
  checkin_status_ =
      std::make_unique<CheckinStatus>(CheckinStatusOptions{.presence = presence_.get(),
                                                           .points = [this] { return checkin_routes_->LoadPoints(); },
                                                           .gallery = [this] { return recognition_->Gallery(); },
                                                           .vision_why = [this] { return recognition_->VisionWhy(); }});
  checkin_api_ = std::make_unique<CheckinApi>(CheckinApiOptions{
      .presence = presence_.get(),
      .zone_name = zone_name,
      .points = [this] { return checkin_routes_->LoadPoints(); },
      .point = [this](const std::string& id) { return checkin_routes_->LoadPoint(id); },
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .person_name = person_name,
      .max_export_rows = kMaxExportRows});
  checkin_loop_ = std::make_unique<CheckinLoop>(
      CheckinLoopOptions{.clock = &clock_,
                         .presence_tick = [this] { sightings_->Tick(); },
                         .prune = [this] { checkin_rules_->Prune(); },
                         .missing_rules = [this] { checkin_rules_->MissingRules(); }});
  people_routes_ = std::make_unique<PeopleRoutes>(PeopleRoutesOptions{
      .store = store_.get(),
      .clock = &clock_,
      .data_dir = cfg_.data_dir,
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .checkin = checkin_.get(),
      .person_name = person_name,
      .with_views = [this](const std::string& id, json::Json& view) { view = views_->WithViews(id, view); },
      .forgotten = [this](const std::string& id) { sample_thumbs_->ForgetPerson(id); }});
  group_routes_ = std::make_unique<GroupRoutes>(
      GroupRoutesOptions{.store = store_.get(),
                         .gallery = [this] { return recognition_->Gallery(); },
                         .vision_why = [this] { return recognition_->VisionWhy(); },
                         .checkin = checkin_.get()});
  sample_thumbs_ = std::make_unique<SampleThumbs>([this] { return recognition_->Gallery(); },
                                                  [this] { return pose_source_(); });
  const auto face_extractor = [this] { return FaceGateExtractor(cfg_.gallery_extractor, recognition_->vision()); };
  sample_routes_ = std::make_unique<SampleRoutes>(SampleRoutesOptions{
      .clock = &clock_,
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .uploads = &upload_limit_,
      .thumbs = sample_thumbs_.get(),
      .views = views_.get(),
      .store = store_.get(),
      .data_dir = cfg_.data_dir,
      .extractor = face_extractor,
      .analyzer = [this] { return recognition_->vision() ? recognition_->vision()->faces.get() : nullptr; },
      .finder = {}});
  enrol_routes_ = std::make_unique<EnrolRoutes>(
      EnrolRoutesOptions{.gallery = [this] { return recognition_->Gallery(); },
                         .vision_why = [this] { return recognition_->VisionWhy(); },
                         .clock = &clock_,
                         .reembed_queued =
                             [this] {
                               if (suggest_routes_) suggest_routes_->DropCache();
                             }});
  unknown_ = std::make_unique<UnknownClusters>(UnknownClustersOptions{
      .store = store_.get(),
      .clock = &clock_,
      .data_dir = cfg_.data_dir,
      .checkin = checkin_.get(),
      .embed = [this] { return FaceEmbedder(cfg_.face_embed, recognition_->vision()); },
      .join = [this] { return JoinThreshold(cfg_.face_embed, recognition_->vision()); },
      .before_place = {},
      .before_store = {}});
  unknown_routes_ = std::make_unique<UnknownRoutes>(UnknownRoutesOptions{
      .store = store_.get(),
      .data_dir = cfg_.data_dir,
      .clusters = unknown_.get(),
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .available = [this] { return FaceEmbedder(cfg_.face_embed, recognition_->vision()) != nullptr; },
      .camera_name = camera_name,
      .enrolment = enrolment_.get(),
      .checkin = checkin_.get(),
      .forgotten = [this](const std::string& id) { sample_thumbs_->ForgetPerson(id); },
      .before_rows = {}});
  suggest_routes_ = std::make_unique<SuggestRoutes>(SuggestRoutesOptions{
      .clock = &clock_,
      .store = store_.get(),
      .data_dir = cfg_.data_dir,
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .embed = [this] { return FaceEmbedder(cfg_.face_embed, recognition_->vision()); },
      .model = [this]() -> std::string {
        if (cfg_.face_embed) return "hook";
        const auto* vision = recognition_->vision();
        if (vision == nullptr || !vision->faces) return "";
        const gallery::ModelTag tag = vision->faces->Model("face");
        return tag.name + "/" + tag.version;
      },
      .extractor = face_extractor,
      .analyzer = [this] { return recognition_->vision() ? recognition_->vision()->faces.get() : nullptr; },
      .enrolment = enrolment_.get(),
      .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); }});
  guided_ = std::make_unique<Guided>(GuidedOptions{
      .clock = &clock_,
      .store = store_.get(),
      .state = guided_state_.get(),
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .vision = [this] { return recognition_->vision(); },
      .service = [this] { return recognition_->Service(); },
      .guided_vision = cfg_.guided_vision,
      .speaker = cfg_.guided_speaker,
      .face_embed = static_cast<bool>(cfg_.face_embed),
      .online = [this](const std::string& did) { return cameras_->OnlineRecord(did); },
      .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
      .views = views_.get(),
      .enrolment = enrolment_.get()});
  settings_routes_ = std::make_unique<SettingsRoutes>(SettingsRoutesOptions{
      .store = store_.get(),
      .clock = &clock_,
      .drop_unknown = [this] { unknown_->DropUnknown(); },
      .set_learn_look =
          [this](bool on) {
            if (look_) look_->SetLearnLook(on);
          }});
  sample_capture_ = std::make_unique<SampleCapture>(SampleCaptureOptions{
      .store = store_.get(),
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .keyframe = [this](std::stop_token stop,
                         const std::string& did) { return liveview_->KeyframeJPEG(stop, did, 0); }});
  harvester_ = std::make_unique<Harvester>(HarvesterOptions{
      .store = store_.get(),
      .clock = &clock_,
      .data_dir = cfg_.data_dir,
      .views = views_.get(),
      .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
      .clip_parts = [this](std::string_view id) { return EventClipParts(*store_, ManagerOf(recorder_).get(), id); },
      .pose = [this] { return pose_source_(); },
      .gate_available = [face_extractor] { return face_extractor() != nullptr; },
      .face_gate = [face_extractor](std::stop_token stop,
                                    std::span<const uint8_t> crop) { return FaceGate(stop, face_extractor(), crop); },
      .degrade_level = [this] { return DegradeLevel(); },
      .labels = {}});
  harvest_routes_ = std::make_unique<HarvestRoutes>(
      PeopleContext{.store = store_.get(), .data_dir = cfg_.data_dir, .clock = &clock_, .person_name = person_name},
      harvester_.get());
  // Its finishing and teaching tasks run in tasks_, which ends before the
  // gallery and the look store close.
  tags_ = std::make_unique<Tags>(TagsOptions{
      .store = store_.get(),
      .clock = &clock_,
      .people = {.store = store_.get(), .data_dir = cfg_.data_dir, .clock = &clock_, .person_name = person_name},
      .gallery = [this] { return recognition_->Gallery(); },
      .vision_why = [this] { return recognition_->VisionWhy(); },
      .face_extractor = face_extractor,
      .pose = [this] { return pose_source_(); },
      .observe = [this](std::string_view did, const view::Estimate& e, bool learn, float px,
                        float py) { return views_->Observe(did, e, learn, px, py); },
      .start_harvest = [this](const std::vector<PersonTrack>& people,
                              const store::Event& ev) { return harvester_->StartHarvest(people, ev); },
      .queue_enrollment = [this](const std::string& pid,
                                 const std::vector<std::string>& ids) { return enrolment_->QueueEnrollment(pid, ids); },
      .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
      .relabelled = [this](const std::string& id) { reviewer_->Relabelled(id); },
      .review_json = [this](const GrantView* view, const store::Review& r) { return reviewer_->ReviewJSON(view, r); },
      .look_on = [this] { return look_ && look_->On(); },
      .look_tagged = [this](const std::vector<xcam::Sample>& samples, const std::vector<float>& gait,
                            const store::TrackLabel& tag,
                            const xcam::Track& track) { look_->Tagged(samples, gait, tag, track); },
      .describer = look_describer});
  events_ = std::make_unique<Events>(EventsOptions{
      .store = store_.get(),
      .data_dir = cfg_.data_dir,
      .review_json = [this](const GrantView* view, const store::Review& r) { return reviewer_->ReviewJSON(view, r); },
      .review_text = [this](std::string& out, const store::Review& r) { reviewer_->AppendReviewText(out, r); },
      .camera_name = camera_name,
      .person_name = person_name,
      .delete_clips = delete_recording});
  stats_ = std::make_unique<StatsReport>(
      StatsReportOptions{.store = store_.get(),
                         .clock = &clock_,
                         .zone = viewers.zone,
                         .zone_name = zone_name,
                         .camera_name = camera_name,
                         .checkins = {.points = [this] { return checkin_routes_->LoadPoints(); },
                                      .person_name = person_name,
                                      .stored_name =
                                          [this](const store::Checkin& c) {
                                            return checkin_->Unseal(checkin::kLabelCheckinName, c.id, c.person_name);
                                          }}});

  remote_ = std::make_unique<Remote>(
      RemoteOptions{store_.get(), &clock_, identity_->Machine(), owner_keys, viewers, cfg_.cloud_url,
                    cfg_.allow_insecure_cloud, rtc_.get(), &tasks_, shares_.get(), servers_->ApiPort(), pair_port, name,
                    [this] { return admin_->AnnounceEnabled(); }, [this] { return cameras_->EnabledCameras(); },
                    [this](std::string_view quality, const provider::Camera& camera) {
                      return cameras_->HostStream(quality, camera);
                    },
                    [this](const cloud::RelayMessage& m) { notify_->Relay(m); },
                    [this](const std::shared_ptr<live::RtcSession>& session) { return liveview_->Holds(session); },
                    [this] { return ApiBindings(); }});
  owner_ = std::make_unique<Owner>(OwnerOptions{
      store_.get(), &clock_, owner_keys, cfg_.pair_limits,
      MakePairIdentity(*identity_->Machine(), identity_->Certificate().cert_der, identity_->CertificateHash(),
                       // A phone needs the home-network address, never the wildcard bound to.
                       servers_->ApiAddress(), httpserver::ReachableHostPort(servers_->PairAddress())),
      pair_port, PairConsole{cfg_.console, cfg_.console_colour}, name,
      [journal](std::string_view action, std::string_view via, std::vector<std::string> detail) {
        journal(action, "", via, std::move(detail));
      },
      [system_event](std::string_view kind, std::string_view detail) { system_event(kind, "", detail); },
      [servers = servers_.get()](const std::function<bool(const httpserver::ConnectionInfo&)>& pick) {
        servers->CloseApiConnections(pick);
      },
      [this](const std::string& reason) { liveview_->CloseLiveSessions(reason); },
      [this](std::string_view grant_id) { shares_->Shared().CloseShared(grant_id); },
      [this](const std::function<bool(const ViewerEntry&)>& select) { return shares_->Registry().CloseWhere(select); },
      [this] { return remote_->LinkedAccount(); }, [this] { remote_->UnlinkCloud(); },
      [this] { remote_->RestartHost(); }, [this] { upkeep_->RefreshMdns(); }});
}

Worker::~Worker() {
  tasks_.Stop();
  periodic_.Stop();
  if (servers_) servers_->CloseServers();
  tasks_.Join();
  Close();
}

const std::string& Worker::WorkerId() const { return identity_->WorkerId(); }
const std::string& Worker::PairAddress() const { return servers_->PairAddress(); }
const std::string& Worker::ApiAddress() const { return servers_->ApiAddress(); }

void Worker::SetNeighbours(std::shared_ptr<Neighbours> neighbours) {
  nb_ = std::make_shared<HubNeighbours>(
      rtc_->hub(), std::make_shared<LockNeighbours>(*locks_, lock_events_.get(), std::move(neighbours)));
}

void Worker::RefreshAnimals() {
  const auto service = recognition_ ? recognition_->Service() : nullptr;
  ApplyAnimals(*store_, service.get(),
               [s = store_.get()](const std::string& did) { return AnalysisTracking(*s, did); });
}

int Worker::DegradeLevel() const {
  if (cfg_.degrade_level) return cfg_.degrade_level();
  return recognition_ ? recognition_->DegradeLevel() : 0;
}

GestureLoad Worker::GestureLoadNow() {
  GestureLoad load;
  const auto sessions = liveview_->LiveSessions();
  load.viewers = static_cast<int64_t>(sessions.size());
  std::set<std::string> hd;
  for (const auto& s : sessions) {
    for (const live::SlotState& slot : s->Slots()) {
      if (slot.quality == "hd" && slot.state != "error" && slot.state != "closed") hd.insert(slot.did);
    }
  }
  load.hd_watching = static_cast<int64_t>(hd.size());
  const auto service = recognition_ ? recognition_->Service() : nullptr;
  if (const auto stats = service ? service->PipelineStats() : std::nullopt) {
    load.cameras_analysed = static_cast<int64_t>(stats->cameras.size());
    for (const auto& [did, cam] : stats->cameras) load.hd_decoding += cam.hd.decoding ? 1 : 0;
  }
  return load;
}

bool Worker::HasNamedGroup(std::string_view id) {
  const auto gallery = recognition_ ? recognition_->Gallery() : nullptr;
  if (!gallery) return false;
  try {
    return !gallery->GetGroup(std::string(id)).name.empty();
  } catch (const std::exception&) {
    return false;
  }
}

void Worker::SyncAnalysis() {
  if (recognition_) recognition_->SyncAnalysis();
}

void Worker::RefreshCamerasLater() {
  tasks_.Start([this](std::stop_token) {
    try {
      cameras_->RefreshCameras();
    } catch (const std::exception& e) {
      log::Debug("camera refresh after sign-in failed", {{"kind", KindOf(e)}});
    }
  });
}

void Worker::AskRestart() {
  restart_.Fire();
  std::lock_guard lock(run_mu_);
  run_cv_.notify_all();
}

void Worker::AskFactoryReset(std::string_view via) {
  {
    // One lock over marking and firing: a second request finds the reset
    // fired and marks nothing, so no mark can land after the wipe.
    std::lock_guard lock(reset_via_mu_);
    if (reset_.Fired()) return;
    // Written before the reset is confirmed to anyone: a process that dies
    // before the wipe leaves the mark, and the next New finishes the wipe.
    MarkReset(cfg_.data_dir, via);
    reset_via_ = std::string(via);
    reset_.Fire();
  }
  tasks_.Stop();
  std::lock_guard lock(run_mu_);
  run_cv_.notify_all();
}

RunEnd Worker::Run(std::stop_token stop) {
  // Loops wait on the group's token, which the run's stop, the reset signal
  // and the end of the run all fire.
  std::stop_callback on_stop(stop, [this] {
    tasks_.Stop();
    std::lock_guard lock(run_mu_);
    run_cv_.notify_all();
  });

  locks_->ResealLocks();

  if (!identity_->Paired()) {
    try {
      owner_->Pairing().AnnounceSetupCode();
    } catch (const std::exception& e) {
      log::Error("no setup code", {{"kind", KindOf(e)}});
    }
  }
  // Before the servers and loops that read it.
  upkeep_->StartPortMapping();
  servers_->Serve(ServeOptions{
      .tasks = &tasks_,
      .clock = &clock_,
      .cert = &identity_->Certificate(),
      .verify_client = [id = identity_.get()](const httpserver::ClientCertificate& c) { return id->VerifyClient(c); },
      // Every request again: a key that lost its standing since the
      // handshake (an owner reset, a revoked share) ends here.
      .api_check = [id = identity_.get()](httpserver::ResponseWriter& w,
                                          httpserver::Request& r) { return id->Classify(w, r); },
      .pair_routes = owner_->Pairing().Routes(),
      .api_routes = ApiRoutes(ApiBindings()),
      .admin_routes = AdminRoutes(ApiBindings(), AdminBindings()),
      .failed =
          [this](const std::string& error) {
            std::lock_guard lock(run_mu_);
            if (server_error_.empty()) server_error_ = error;
            run_cv_.notify_all();
          },
  });

  log::Info(
      "worker listening",
      {{"pair", PairAddress()}, {"api", ApiAddress()}, {"worker_id", WorkerId()}, {"paired", identity_->Paired()}});

  recognition_->StartAnalysis();
  recorder_->Start();
  // With the run, not with New: a worker that is only built starts no
  // program. Early, so the mosaic is ready when the first viewer asks.
  rtc_->ProbeMosaic();

  // The periodic jobs: each round a short task, no thread held between.
  cameras_->Start();
  sound_->Start();
  activity_->Start(periodic_);
  // Recognition's loops: the event clean-up, the statistics log and the
  // reviewer's held events.
  recognition_->ScheduleCleanup(periodic_);
  recognition_->ScheduleStats(periodic_);
  periodic_.Every(Reviewer::kHeldEvery, Reviewer::kHeldEvery, [this](std::stop_token) { reviewer_->Tick(); });
  locks_->Start(periodic_);
  traces_->Start(periodic_);
  unknown_->Start(periodic_);
  periodic_.Every(kAlertTickEvery, kAlertTickEvery, [this](std::stop_token) { notify_->AlertTick(clock_.NowMs()); });
  remote_->StartHost();
  periodic_.Start(kNow,
                  [this, first = true](std::stop_token) mutable { return shares_->Tick(std::exchange(first, false)); });
  tasks_.Start([this](std::stop_token s) { remote_->AnnounceLoop(s); });
  track_feed_->Start(periodic_);
  checkin_loop_->Start(periodic_);
  // Loads the restricted zones (ending what an earlier run left open, a
  // failed load retried with its back-off) and ticks them every second.
  zones_->watcher().Start(periodic_);
  if (look_) tasks_.Start([this](std::stop_token s) { look_->Loop(s); });
  harvester_->Start(periodic_, [this](std::stop_token s) { tags_->ResumePendingTags(s); });
  // The clock check, CPU meter, sleep watch, advertisement and updates.
  upkeep_->Start();
  periodic_.Start(kStarted, [](std::stop_token) -> std::optional<milliseconds> {
    base::ReleaseStartupPages();
    return std::nullopt;
  });

  std::string failure;
  {
    std::unique_lock lock(run_mu_);
    run_cv_.wait(lock, stop, [this] { return !server_error_.empty() || reset_.Fired() || restart_.Fired(); });
    failure = server_error_;
  }
  RunEnd end = RunEnd::kStopped;
  if (failure.empty() && reset_.Fired()) {
    end = RunEnd::kReset;
    remote_->UnlinkForReset();
  }
  if (failure.empty() && end == RunEnd::kStopped && restart_.Fired()) end = RunEnd::kRestart;

  servers_->Shutdown(kShutdownGrace);

  tasks_.Stop();
  periodic_.Stop();
  if (!tasks_.Wait(kTaskJoinLimit)) {
    // Never close the store or wipe under a task that still uses them; the
    // destructor joins what is left.
    log::Error("worker tasks did not stop", {{"running", tasks_.Running()}});
    throw Error("worker: tasks did not stop");
  }
  Close();

  if (!failure.empty()) throw Error(failure);
  if (end == RunEnd::kReset) {
    std::string via;
    {
      std::lock_guard lock(reset_via_mu_);
      via = reset_via_;
    }
    FinishFactoryReset(cfg_.data_dir, cfg_.session_path, via);
  }
  return end;
}

RouteBindings Worker::ApiBindings() {
  RouteBindings b;
  shares_->BindRoutes(b);
  owner_->BindRoutes(b);
  remote_->BindRoutes(b);
  cameras_->BindRoutes(b);
  liveview_->BindRoutes(b);
  playbacks_->BindRoutes(b);
  rules_->BindRoutes(b);
  notify_->BindRoutes(b);
  ptz_->BindRoutes(b);
  talk_->BindRoutes(b);
  sound_->BindRoutes(b);
  upkeep_->BindRoutes(b);
  admin_->BindRoutes(b);
  recorder_->BindRoutes(b);
  locks_->BindRoutes(b);
  tracking_->BindRoutes(b);
  zones_->BindRoutes(b);
  traces_->BindRoutes(b);
  face_routes_->BindRoutes(b);
  event_people_routes_->BindRoutes(b);
  look_routes_->BindRoutes(b);
  harvest_routes_->BindRoutes(b);
  tags_->BindRoutes(b);
  events_->BindRoutes(b);
  stats_->BindRoutes(b);
  people_routes_->BindRoutes(b);
  group_routes_->BindRoutes(b);
  checkin_routes_->BindRoutes(b);
  checkin_status_->BindRoutes(b);
  checkin_api_->BindRoutes(b);
  sample_routes_->BindRoutes(b);
  enrol_routes_->BindRoutes(b);
  settings_routes_->BindRoutes(b);
  sample_capture_->BindRoutes(b);
  unknown_routes_->BindRoutes(b);
  suggest_routes_->BindRoutes(b);
  guided_->BindRoutes(b);
  return b;
}

RouteBindings Worker::AdminBindings() {
  RouteBindings b;
  admin_->BindAdminRoutes(b);
  b.Bind("POST", "/admin/v1/cameras/{did}/probe", cameras_.get(), &Cameras::HandleCameraProbe);
  b.Bind("DELETE", "/admin/v1/owner/devices/{id}", owner_.get(), &Owner::HandleAdminOwnerDeviceDelete);
  sound_->BindAdminRoutes(b);
  upkeep_->BindAdminRoutes(b);
  return b;
}

void Worker::Close() {
  if (closed_) return;
  closed_ = true;
  // Its alert tasks use the executor, the cameras and the store.
  if (zones_) zones_->watcher().Stop();
  if (cameras_) cameras_->CloseDrains();
  if (talk_) talk_->Close();
  if (ptz_) ptz_->Close();
  if (sound_) sound_->Close();
  if (servers_) servers_->CloseListeners();
  // Before the streams, the state hub and recording it publishes through;
  // its engine's last rows are written while the store is open.
  // Its task's model calls end before the vision and the store close.
  if (guided_state_) EndAllGuided(*guided_state_, clock_);
  if (recognition_) recognition_->Close();
  // After the engine, whose reports it takes; its tasks have ended.
  if (track_feed_) track_feed_->Close();
  // No report comes after the engine: the events still queued are dropped
  // and the running ones joined while the store is open.
  if (lock_events_) lock_events_->Close();
  // Its hook goes and its writers end while the store is open.
  if (traces_) traces_->Close();
  if (remote_) remote_->StopHost();  // its task has ended: the remote sessions are closed
  if (liveview_) liveview_->CloseLiveSessions("shutdown");
  if (rtc_) rtc_->Close();
  if (remote_) remote_->CloseChannels();  // the engine delivers no more requests
  if (recorder_) recorder_->Stop();       // the rings end their segments before the streams go
  if (cameras_) cameras_->CloseStreams();
  if (upkeep_) upkeep_->Stop();
  rtc_.reset();
  if (cameras_) cameras_->CloseProviders();
  rules_.reset();  // stops and joins escalation jobs and uploads while the store is open
  if (!store_) return;
  // Close also runs from the destructor: a close error is logged, not thrown.
  try {
    store_->Close();
  } catch (const std::exception& e) {
    log::Error("store not closed cleanly", {{"kind", KindOf(e)}});
  }
}

}  // namespace tavrel::worker
