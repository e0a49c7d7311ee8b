#include "worker/recorder/recorder.h"
#include "worker/sound/audio.h"
#include "worker/worker.h"

#include "worker/cameras/camera_motors.h"
#include "worker/cameras/camera_talk.h"
#include "worker/cameras/cameras.h"
#include "worker/liveview/live_view.h"
#include "worker/ptz/ptz.h"
#include "worker/ruleset/notify.h"
#include "worker/ruleset/rule_service.h"
#include "worker/activity/activity.h"
#include "worker/admin/admin.h"
#include "worker/admin/admin_routes.h"
#include "worker/talk/talk_calls.h"
#include "worker/upkeep/upkeep.h"

#include <openssl/sha.h>
#include <unistd.h>

#include "base/files.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/version.h"
#include "base/log.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "httpserver/mux.h"
#include "httpserver/reply.h"
#include "httpserver/server.h"
#include "live/rtc_engine.h"
#include "live/slot_start.h"
#include "live/stream.h"
#include "platform/dataprotect.h"
#include "provider/rtsp/provider.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "recording/manager.h"
#include "store/recording.h"
#include "store/secure.h"
#include "worker/admin/journal.h"
#include "worker/hub/errors.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/liveview/playback_sessions.h"
#include "worker/owner/owner.h"
#include "worker/recorder/recording_tee.h"
#include "worker/remote/remote.h"
#include "worker/shares/shares.h"
#include "worker/hub/localviewer.h"
#include "worker/hub/name.h"
#include "worker/hub/routes.h"
#include "worker/sound/alarm_watch.h"
#include "worker/wipe.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

// The shutdown's grace for requests in flight, both servers together.
constexpr milliseconds kShutdownGrace{3'000};
// A periodic job's first round, at once.
constexpr milliseconds kNow{0};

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

base::Bytes Sha256(const base::Bytes& data) {
  base::Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// The recording manager; null while recording is off or before the recorder is made.
std::shared_ptr<recording::Manager> ManagerOf(const std::unique_ptr<Recorder>& recorder) {
  return recorder ? recorder->Manager() : nullptr;
}

// The I/O threads of each of the hub's servers. A home's few phones and
// browsers need one; a handler that blocks it for 50 ms gets the server a
// handler thread (httpserver::ServerOptions), so a slow request holds the
// others up only that long, and an idle hub keeps no spare threads.
constexpr size_t kServerIoThreads = 1;

void RefusalReport(bool remote_private, bool local_private) {
  log::Warn("connection from outside the home network refused",
            {{"remote_private", remote_private}, {"local_private", local_private}});
}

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

  store_ = store::Store::Open(cfg_.data_dir);
  started_ms_ = clock_.NowMs();

  cameras_ = std::make_unique<Cameras>(CamerasOptions{
      store_.get(), &clock_, &cfg_, &tasks_, &periodic_, [this] { return nb_; },
      [this](std::string_view kind, std::string_view did, std::string_view detail) { SystemEvent(kind, did, detail); },
      [this] { SyncAnalysis(); },
      [this](const std::string& did) {
        if (auto rec = ManagerOf(recorder_)) rec->Restart(did);
      },
      [this] { RefreshCamerasLater(); }, [this](const json::Json& event) { tee_->PublishEvent(event); },
      [this](const std::string& did) {
        const ActivityMap activities = activity_ ? activity_->Activities() : ActivityMap{};
        auto it = activities.find(did);
        return it == activities.end() ? std::string() : it->second;
      }});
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
      .stream_online = [this](const std::string& did) { return cameras_->CameraStream(did).state == live::StreamState::kOnline; },
      .keyframe_jpeg = [this](std::stop_token stop, const std::string& did, int width) -> std::optional<base::Bytes> {
        KeyframePicture p = liveview_->KeyframeJPEG(stop, did, width);
        if (p.status != 0) return std::nullopt;
        return std::move(p.jpeg);
      },
      .publish = [this](const store::Event& event) { cameras_->PublishWorkerEvent(event); },
      .executor = [this]() -> actions::Executor& { return rules_->Actions(); },
      .secrets = [this] { return &rules_->Secrets(); }});
  motors_ = std::make_unique<CameraMotors>(*cameras_, *store_);
  ptz_ = std::make_unique<Ptz>(PtzOptions{store_.get(), motors_.get(), &clock_, &tasks_,
                                          [this](const std::string& did, const json::Json& state) {
                                            if (rtc_) rtc_->hub().PublishControl(did, "ptz", state);
                                          },
                                          [this]() -> Neighbours& { return *nb_; }});
  talk_cameras_ = std::make_unique<CameraTalk>(
      *cameras_, *store_,
      [this](const std::string& id, const GrantView* asker) { return liveview_->LiveOrRelaySession(id, asker); });
  talk_ = std::make_unique<TalkCalls>(TalkOptions{store_.get(), talk_cameras_.get(), &clock_, &tasks_,
                                                  [this](const std::string& did, const json::Json& state) {
                                                    if (rtc_) rtc_->hub().PublishControl(did, "talk", state);
                                                  },
                                                  [this](const std::string& did) { sound_->InterruptSpeech(did); }});
  sound_->SetTalkCallOf([this](const std::string& did) { return talk_->CallOf(did) != nullptr; });

  // The machine key's place follows the data directory, not the launcher's
  // environment: the service and the console find the same key.
  identity_ = cloud::Identity::LoadOrCreate(store_->Path("identity.json"),
                                            platform::DataProtector::ForDataDir(cfg_.data_dir));
  viewers_ = ViewerContext{store_.get(), cfg_.time_zone.empty() ? base::Zone::Local() : base::Zone::Named(cfg_.time_zone),
                           &clock_};
  shares_ = std::make_unique<Shares>(
      SharesOptions{store_.get(), &clock_, viewers_, &owner_keys_, identity_->WorkerId(),
                    [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
                    [this](std::string_view action, std::string_view via, std::vector<std::string> detail) {
                      JournalEntry(action, "", via, std::move(detail));
                    },
                    [this](std::string_view kind, std::string_view detail) { SystemEvent(kind, "", detail); },
                    [this](const std::string& did, const std::string& quality) { return cameras_->Source(did, quality); }});
  NotifyOptions notify;
  notify.store = store_.get();
  notify.clock = &clock_;
  notify.worker_id = identity_->WorkerId();
  notify.owner = &owner_keys_;
  notify.viewers = viewers_;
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
      store_.get(), &clock_, cfg_.time_zone, LinkedCloud(store_->Path("cloud.json"), identity_),
      [this](const actions::Run& run, const rules::Action& a, const std::string& text) {
        return sound_->SpeakerAction({run.source, run.rule_id, run.occ.did, run.occ.person_id, run.test}, text, a);
      },
      [this](actions::Hooks& h) { notify_->FillHooks(h); },
      [this](const rules::Rule& rule, std::stop_token stop) { return sound_->alarms().TestRule(rule, stop); }});
  cert_ = store_->LoadOrCreateTLS(identity_->WorkerId());
  cert_hash_ = Sha256(cert_.cert_der);

  store::Pairing pairing = store::GetPairing(*store_);
  if (pairing.paired && !pairing.owner_public_key.empty()) {
    owner_keys_.PublishDevice(std::make_shared<const base::Bytes>(pairing.owner_public_key));
    owner_keys_.PublishAccount(LoadOwnerAccount(*store_));
  }
  MediaPortOf(cfg_.rtc.listen);  // refuses a bad address before anything binds
  live::RtcOptions rtc;
  rtc.listen = cfg_.rtc.listen;
  rtc.ice_servers = cfg_.rtc.ice_servers;
  rtc.clock = &clock_;
  rtc_ = std::make_unique<live::RtcEngine>(std::move(rtc));
  // The analysis degrade level will size the mosaic; until analysis reports
  // one it is 0 (normal).
  rtc_->SetLoad([] { return 0; });
  nb_ = std::make_shared<HubNeighbours>(rtc_->hub(), std::move(nb_));
  hub_events_ = std::make_unique<HubEvents>(rtc_->hub());
  activity_ = std::make_unique<Activity>(ActivityOptions{
      // The analysis service's status comes with the analysis; until then
      // no camera has an activity.
      .analysis_status = nullptr,
      .armed_locks =
          [this] {
            try {
              return store::ArmedLocks(*store_);
            } catch (const std::exception&) {
              return std::map<std::string, int64_t, std::less<>>{};
            }
          },
      .publish = [this](const std::string& did, const std::string& activity,
                        int64_t locks) { rtc_->hub().PublishActivity(did, activity, locks); },
      .motion =
          [this](const std::map<std::string, bool, std::less<>>& moving) {
            if (auto rec = ManagerOf(recorder_)) rec->Motion(moving);
          },
  });
  tee_ = std::make_unique<EventTee>(*hub_events_, nullptr, nullptr, [this](const recording::Event& ev) {
    if (auto rec = ManagerOf(recorder_)) rec->EventUpdate(ev);
  });
  playbacks_ = std::make_unique<Playbacks>(PlaybackOptions{
      store_.get(), &clock_, [this] { return ManagerOf(recorder_); }, rtc_.get(),
      [this](const std::shared_ptr<live::RtcSession>& s, const ViewerEntry& e) { shares_->Registry().Track(s, e); }});
  liveview_ = std::make_unique<LiveView>(LiveViewOptions{
      store_.get(), &clock_, cfg_.data_dir, &tasks_, cameras_.get(), rtc_.get(), viewers_,
      [this](std::shared_ptr<const GrantView> view) { return shares_->SharedSource(std::move(view)); },
      [this](const std::shared_ptr<live::RtcSession>& s, const ViewerEntry& e) { shares_->Registry().Track(s, e); },
      [this] { return remote_->RemoteSessions(); }, [this] { return nb_; }});
  const std::string zone_name = cfg_.time_zone.empty() ? "Local" : cfg_.time_zone;
  recorder_ = std::make_unique<worker::Recorder>(RecorderOptions{
      .store = store_.get(),
      .clock = &clock_,
      .data_dir = cfg_.data_dir,
      .disabled = cfg_.disable_recording,
      .zone = viewers_.zone,
      .zone_name = zone_name,
      .source = [this](std::string_view did, std::string_view quality) { return cameras_->Source(did, quality); },
      .provider_ready =
          [this](const std::string& did) {
            provider::Provider* p = cameras_->ProviderOf(did);
            return p != nullptr && p->Ready();
          },
      .close_playbacks =
          [this] {
            if (playbacks_) playbacks_->CloseAll();
          },
      .sync_analysis = [this] { SyncAnalysis(); },
      .journal = [this](std::string_view action,
                        std::vector<std::string> detail) { JournalEntry(action, "", "owner", std::move(detail)); },
      .worker =
          [this, zone_name] {
            const std::optional<bool> synced = upkeep_->ClockSynced();
            return json::OrderedJson{
                {"worker_id", WorkerId()},
                {"name", Name()},
                {"version", kVersion},
                {"time_ms", clock_.NowMs()},
                {"timezone", zone_name},
                {"clock_synced", synced ? json::OrderedJson(*synced) : json::OrderedJson(nullptr)}};
          }});
  rtc_->SetPlayback([this](const std::string& id, const live::RtcSession& asking) {
    return playbacks_->Stream(id, asking);
  });
  // Answers offer the router's public address once the mapper has one;
  // the mapper starts in Run before any request can open a session.
  rtc_->SetPublicCandidates(
      [this] { return upkeep_ ? upkeep_->PublicCandidates() : std::vector<webrtc::PublicCandidate>{}; });

  pair_ln_ = httpserver::Listen(cfg_.pair_addr, cfg_.allow_public, RefusalReport);
  api_ln_ = httpserver::Listen(cfg_.api_addr, cfg_.allow_public, RefusalReport);
  pair_address_ = pair_ln_.Address();
  api_address_ = api_ln_.Address();
  pair_port_ = pair_ln_.Port();
  const auto journal = [this](std::string_view action, std::string_view level, std::string_view via,
                              std::vector<std::string> detail) { JournalEntry(action, level, via, std::move(detail)); };
  const auto system_event = [this](std::string_view kind, std::string_view did, std::string_view detail) {
    SystemEvent(kind, did, detail);
  };
  upkeep_ = std::make_unique<Upkeep>(UpkeepOptions{
      .config = &cfg_,
      .clock = &clock_,
      .tasks = &tasks_,
      .periodic = &periodic_,
      .store = store_.get(),
      .worker_id = WorkerId(),
      .pair_port = pair_port_,
      .name = [this] { return Name(); },
      .paired = [this] { return Paired(); },
      .media_addrs = [this] { return rtc_ ? rtc_->MediaAddrs() : std::vector<webrtc::TransportAddress>{}; },
      .streams = [this] { return cameras_->StreamTable(); },
      .journal = journal,
      .system_event = system_event,
      .restart = [this] { AskRestart(); }});
  admin_ = std::make_unique<Admin>(
      AdminOptions{.store = store_.get(),
                   .clock = &clock_,
                   .config = &cfg_,
                   .worker_id = WorkerId(),
                   .key_fingerprint = identity_->KeyFingerprint(),
                   .pair_port = pair_port_,
                   .started_ms = started_ms_,
                   .name = [this] { return Name(); },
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
                   .account_key = [this] { return owner_keys_.Account() != nullptr; },
                   .grant_json = [this](const store::StoredGrant& grant) { return shares_->GrantJson(grant); },
                   .close_shared = [this](const std::string& id) { shares_->Shared().CloseShared(id); },
                   .cpu_percent = [this] { return upkeep_->CpuPercent(); },
                   .update_offer = [this] { return upkeep_->UpdateOffer(); },
                   .connectivity = [this] { return upkeep_->ConnectivityStatus(); },
                   .reset = [this](const ResetRequest& request, std::string_view via) { return Reset(request, via); },
                   .factory_reset = [this](std::string_view via) { AskFactoryReset(via); }});

  if (std::string sid = store::AdminSID(cfg_.data_dir); !sid.empty()) {
    admin_uid_ = static_cast<uid_t>(std::stoul(sid));
  }
  admin_sock_ = platform::ListenAdmin(cfg_.data_dir, admin_uid_);

  remote_ = std::make_unique<Remote>(RemoteOptions{
      store_.get(), &clock_, identity_, &owner_keys_, viewers_, cfg_.cloud_url, cfg_.allow_insecure_cloud, rtc_.get(),
      &tasks_, shares_.get(), api_ln_.Port(), pair_port_, [this] { return Name(); },
      [this] { return admin_->AnnounceEnabled(); }, [this] { return cameras_->EnabledCameras(); },
      [this](std::string_view quality, const provider::Camera& camera) { return cameras_->HostStream(quality, camera); },
      [this](const cloud::RelayMessage& m) { notify_->Relay(m); },
      [this](const std::shared_ptr<live::RtcSession>& session) { return liveview_->Holds(session); },
      [this] { return ApiBindings(); }});
  owner_ = std::make_unique<Owner>(OwnerOptions{
      store_.get(), &clock_, &owner_keys_, cfg_.pair_limits,
      MakePairIdentity(*identity_, cert_.cert_der, cert_hash_, api_address_, pair_address_), pair_port_,
      PairConsole{cfg_.console, cfg_.console_colour}, [this] { return Name(); },
      [this](std::string_view action, std::string_view via, std::vector<std::string> detail) {
        JournalEntry(action, "", via, std::move(detail));
      },
      [this](std::string_view kind, std::string_view detail) { SystemEvent(kind, "", detail); },
      [this](const std::function<bool(const httpserver::ConnectionInfo&)>& pick) {
        if (auto server = api_server_) server->CloseConnections(pick);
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
  if (pair_server_) pair_server_->Close();
  if (api_server_) api_server_->Close();
  if (admin_server_) admin_server_->Close();
  tasks_.Join();
  Close();
}

const std::string& Worker::WorkerId() const { return identity_->WorkerId(); }

void Worker::SetNeighbours(std::shared_ptr<Neighbours> neighbours) {
  nb_ = std::make_shared<HubNeighbours>(rtc_->hub(), std::move(neighbours));
}

live::Hub& Worker::StateHub() { return rtc_->hub(); }

std::string Worker::Exchange(std::shared_ptr<live::Stream> stream, std::string_view offer) {
  return rtc_->Exchange(std::move(stream), offer);
}

void Worker::SyncAnalysis() {
  nb_->SyncAnalysis();
  recorder_->Sync();
  cameras_->ScheduleStreamProbes();
}

std::string Worker::Name() {
  std::string stored;
  try {
    stored = store_->Meta("name");
  } catch (const std::exception& e) {
    log::Warn("name not read", {{"kind", KindOf(e)}});
  }
  char host[256] = {};
  std::string hostname;
  if (gethostname(host, sizeof host - 1) == 0) hostname = host;
  return DisplayName(stored, hostname);
}

bool Worker::VerifyClient(const httpserver::ClientCertificate& cert) const {
  if (owner_keys_.Of(cert.ec_point) != Credential::kNone) return true;
  return GrantForKey(viewers_, owner_keys_, WorkerId(), cert.ec_point) != nullptr;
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

void Worker::SystemEvent(std::string_view kind, std::string_view did, std::string_view detail) {
  try {
    store::AddSystemEvent(*store_, {0, std::string(kind), std::string(did), clock_.NowMs(), std::string(detail)});
  } catch (const std::exception& e) {
    log::Warn("system event not stored", {{"kind", KindOf(e)}});
  }
}

void Worker::JournalEntry(std::string_view action, std::string_view level, std::string_view via,
                          std::vector<std::string> detail) {
  try {
    AppendJournal(cfg_.data_dir,
                  {clock_.NowMs(), std::string(action), std::string(level), std::string(via), std::move(detail)});
  } catch (const std::exception& e) {
    log::Error("admin journal not written", {{"kind", KindOf(e)}});
  }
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

  rules_->ResealRules();
  rules_->ReloadRules();

  if (!Paired()) {
    try {
      owner_->Pairing().AnnounceSetupCode();
    } catch (const std::exception& e) {
      log::Error("no setup code", {{"kind", KindOf(e)}});
    }
  }
  httpserver::ServerOptions pair_opts;
  pair_opts.io_threads = kServerIoThreads;
  pair_opts.tls = httpserver::TlsOptions{cert_.cert_pem, cert_.key_pem, {}};
  httpserver::MuxOptions pair_mux{.listener = "pair", .quiet = QuietRoutes(), .clock = &clock_};
  pair_server_ = std::make_shared<httpserver::Server>(
      std::make_shared<httpserver::Mux>(std::move(pair_mux), owner_->Pairing().Routes()), pair_opts);

  httpserver::ServerOptions api_opts;
  api_opts.io_threads = kServerIoThreads;
  api_opts.tls = httpserver::TlsOptions{cert_.cert_pem, cert_.key_pem,
                                        [this](const httpserver::ClientCertificate& c) { return VerifyClient(c); }};
  httpserver::MuxOptions api_mux{.listener = "api",
                                 // Every request again: a key that lost its standing since
                                 // the handshake (an owner reset, a revoked share) ends here.
                                 .viewer_check =
                                     [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                       return ClassifyLocal(w, r, viewers_, owner_keys_, WorkerId());
                                     },
                                 .quiet = QuietRoutes(),
                                 .clock = &clock_};
  api_server_ = std::make_shared<httpserver::Server>(
      std::make_shared<httpserver::Mux>(std::move(api_mux), ApiRoutes(ApiBindings())), api_opts);

  auto serve = [this](std::shared_ptr<httpserver::Server> server, httpserver::Listener ln) {
    return [this, server, ln = std::make_shared<httpserver::Listener>(std::move(ln))](std::stop_token) {
      try {
        server->Serve(std::move(*ln));
      } catch (const std::exception& e) {
        std::lock_guard lock(run_mu_);
        if (server_error_.empty()) server_error_ = e.what();
        run_cv_.notify_all();
      }
    };
  };
  // Before the servers and loops that read it.
  upkeep_->StartPortMapping();
  tasks_.Start(serve(pair_server_, std::move(pair_ln_)));
  tasks_.Start(serve(api_server_, std::move(api_ln_)));
  ServeAdmin();

  log::Info("worker listening",
            {{"pair", pair_address_}, {"api", api_address_}, {"worker_id", WorkerId()}, {"paired", Paired()}});

  recorder_->Start();
  // With the run, not with New: a worker that is only built starts no
  // program. Early, so the mosaic is ready when the first viewer asks.
  rtc_->ProbeMosaic();

  // The periodic jobs: each round a short task, no thread held between.
  cameras_->Start();
  sound_->Start();
  activity_->Start(periodic_);
  periodic_.Every(kAlertTickEvery, kAlertTickEvery, [this](std::stop_token) { notify_->AlertTick(clock_.NowMs()); });
  remote_->StartHost();
  periodic_.Start(kNow,
                  [this, first = true](std::stop_token) mutable { return shares_->Tick(std::exchange(first, false)); });
  tasks_.Start([this](std::stop_token s) { remote_->AnnounceLoop(s); });
  // The clock check, CPU meter, sleep watch, advertisement and updates.
  upkeep_->Start();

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

  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  auto left = [&] {
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  pair_server_->Shutdown(left());
  api_server_->Shutdown(left());
  pair_server_->Close();
  api_server_->Close();
  // No grace on the admin socket: a request in flight there is cut off.
  admin_server_->Close();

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

void Worker::ServeAdmin() {
  httpserver::ServerOptions opts;
  opts.io_threads = kServerIoThreads;
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(60);
  opts.idle_timeout = std::chrono::milliseconds(0);
  opts.max_header_bytes = 16'384;
  // Who may send was settled on accept: every request is the admin's.
  httpserver::MuxOptions mux{.listener = "admin",
                             .viewer_check =
                                 [](httpserver::ResponseWriter&, httpserver::Request& r) {
                                   r.SetValue(Caller{Role::kAdmin});
                                   return true;
                                 },
                             .quiet = QuietRoutes(),
                             .clock = &clock_};
  admin_server_ = std::make_shared<httpserver::Server>(
      std::make_shared<httpserver::Mux>(std::move(mux), AdminRoutes(ApiBindings(), AdminBindings())), opts);
  // The peer's account is checked on accept, before any byte is read.
  auto admin_uid = admin_uid_;
  auto ln = std::make_shared<httpserver::Listener>(
      admin_sock_.ReleaseFd(), [admin_uid](int fd) { return platform::AdminPeerAllowed(fd, admin_uid); });
  tasks_.Start([server = admin_server_, ln](std::stop_token) {
    try {
      server->Serve(std::move(*ln));
    } catch (const std::exception& e) {
      // The admin socket is a convenience: its end does not end the run.
      log::Warn("admin server stopped", {{"kind", KindOf(e)}});
    }
  });
}

void Worker::Close() {
  if (closed_) return;
  closed_ = true;
  if (cameras_) cameras_->CloseDrains();
  if (talk_) talk_->Close();
  if (ptz_) ptz_->Close();
  if (sound_) sound_->Close();
  pair_ln_.Close();
  api_ln_.Close();
  admin_sock_.Close();
  if (remote_) remote_->StopHost();  // its task has ended: the remote sessions are closed
  if (liveview_) liveview_->CloseLiveSessions("shutdown");
  if (rtc_) rtc_->Close();
  if (remote_) remote_->CloseChannels();  // the engine delivers no more requests
  if (recorder_) recorder_->Stop();  // the rings end their segments before the streams go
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
