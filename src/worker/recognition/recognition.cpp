#include "worker/recognition/recognition.h"

#include <charconv>
#include <cstdarg>

#include "actions/executor.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "live/stream.h"
#include "recording/manager.h"
#include "store/cameras.h"
#include "vision/gallery/export.h"
#include "vision/gallery/store.h"
#include "worker/people/audiences.h"
#include "worker/look/look_service.h"
#include "worker/people/family.h"
#include "worker/recognition/animals.h"
#include "worker/recognition/tracking.h"

namespace tavrel::worker {
namespace {

constexpr int kDefaultRetentionDays = 30;
constexpr int kMaxRetentionDays = 3650;
constexpr std::chrono::milliseconds kEarlyAlert{1500};

}  // namespace

int RetentionDays(store::Store& store) {
  std::string text;
  try {
    text = store.Meta("retention_days");
  } catch (const std::exception&) {
    return kDefaultRetentionDays;
  }
  int days = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > kMaxRetentionDays)
    return kDefaultRetentionDays;
  return days;
}

Recognition::Recognition(RecognitionOptions options)
    : o_(std::move(options)), store_(*o_.store), clock_(*o_.clock), cfg_(*o_.config) {
  const VisionConfig& v = cfg_.vision;
  std::string detail;
  try {
    const analysis::VisionConfig vc{
        .disabled = v.disabled, .models_dir = v.models_dir, .provider = v.provider, .detector = v.detector};
    vision_ = o_.load_vision ? o_.load_vision(vc) : analysis::LoadVision(vc);
    log::Info("recognition loaded", {{"provider", vision_->provider}, {"onnxruntime", vision_->runtime}});
  } catch (const analysis::Unavailable& e) {
    vision_why_ = e.reason();
    detail = e.detail();
  } catch (const std::exception&) {
    vision_why_ = "runtime_error";
  }
  if (!vision_why_.empty() && vision_why_ != "disabled")
    log::Warn("analysis unavailable: the worker streams without recognition",
              {{"reason", vision_why_}, {"detail", detail}});
  OpenGallery();
  // Steps that may throw from here on release what is open.
  try {
    (void)o_.rule_secrets();  // the providers key: a damaged one fails the start
    o_.reseal_rules();
    MigrateAnimalsOptIn(store_);
    MakeEngine();
  } catch (...) {
    Close();
    throw;
  }
}

Recognition::~Recognition() { Close(); }

void Recognition::OpenGallery() {
  const base::Bytes key = store_.GalleryKey();
  gallery::StoreOptions go;
  if (vision_ && vision_->faces) {
    go.extractor = vision_->faces.get();
    go.thresholds.face_match = vision_->faces->thresholds().match;
    go.thresholds.face_reject = vision_->faces->thresholds().reject;
  }
  if (cfg_.gallery_extractor != nullptr) go.extractor = cfg_.gallery_extractor;
  const bool extracts = go.extractor != nullptr;
  go.log = [](std::string_view line) { log::Debug("gallery", {{"msg", std::string(line)}}); };
  go.yield = o_.guided_yield;
  gallery_ = std::shared_ptr<gallery::Store>(gallery::Store::Open(store_.Dir() / "gallery", key, std::move(go)));
  // People exports are made under the data directory; one a crash cut
  // short holds pictures in the clear.
  gallery::SweepExports(store_.Dir());
  try {
    gallery_->EnsureFamily("Family");
    BackfillFamily(store_, *gallery_);
    if (extracts) {
      // A face model that changed leaves samples without an embedding of
      // it; their re-embedding runs in the gallery's background.
      try {
        if (gallery_->StaleCount() > 0) {
          const gallery::Job job = gallery_->StartReembed();
          log::Info("face model changed: re-embedding the gallery", {{"job_id", job.id}, {"samples", job.total}});
        }
      } catch (const std::exception&) {
      }
    }
  } catch (...) {
    gallery_->Close();
    gallery_.reset();
    throw;
  }
}

void Recognition::MakeEngine() {
  analysis::EngineConfig ec;
  ec.early_alert = kEarlyAlert;
  ec.store = &store_;
  ec.data_dir = cfg_.data_dir;
  ec.publisher = o_.publisher;
  ec.clock = &clock_;
  ec.camera_name = [this](const std::string& did) { return CameraName(did); };
  ec.person_name = [this](const std::string& id) { return PersonName(id); };
  ec.on_track = o_.on_track;
  ec.on_gesture = o_.on_gesture;
  ec.on_lock = o_.on_lock;
  ec.lock_admits = [s = &store_, g = gallery_](const std::string& lock_id, const std::string& person_id) {
    return LockAdmits(*s, g.get(), lock_id, person_id);
  };
  ec.person_groups = [g = gallery_](const std::string& person_id) { return GroupIDsOf(g.get(), person_id); };
  ec.zones = o_.zones;
  ec.rule_secrets = &o_.rule_secrets();
  if (!cfg_.time_zone.empty()) {
    try {
      ec.location = base::Zone::Named(cfg_.time_zone);
    } catch (const std::exception&) {
    }
  }
  ec.quiet_groups = [this] { return QuietGroups(); };
  ec.hide_names = [s = &store_] {
    try {
      return s->Meta("hide_names_in_notifications") == "true";
    } catch (const std::exception&) {
      return false;
    }
  };
  ec.push_group = o_.push_group;
  // The worker's executor carries the hub's notifier, mute check and
  // poster; the engine builds none of its own.
  ec.actions = &o_.actions();
  std::exception_ptr rules_error;
  engine_ = analysis::Engine::NewEngine(std::move(ec), &rules_error);
  if (rules_error) std::rethrow_exception(rules_error);
}

void Recognition::StartAnalysis() {
  analysis::ServiceConfig sc;
  sc.vision = vision_.get();
  sc.unavailable = vision_why_;
  sc.engine = engine_.get();
  sc.close_camera = [e = engine_.get()](const std::string& did) { e->CloseCamera(did); };
  sc.source = [src = o_.source](const std::string& did) { return src(did, "sd"); };
  sc.hd_source = [src = o_.source](const std::string& did) { return src(did, "hd"); };
  sc.tracking = o_.tracking ? o_.tracking
                            : [s = &store_](const std::string& did) { return AnalysisTracking(*s, did); };
  sc.locks = o_.locks;
  sc.index = [g = gallery_] { return g->Index(); };
  sc.width = cfg_.analysis_width;
  sc.height = cfg_.analysis_height;
  sc.sink = cfg_.analysis_sink;
  sc.stall_after = cfg_.analysis_stall;
  sc.gesture = o_.gesture;
  sc.alert_latency = [e = engine_.get()] { return e->AlertLatency(); };
  if (look_) {
    sc.look_on = [l = look_] { return l->On(); };
    sc.camera_link = [l = look_](const std::string& from, const std::string& to) { return l->CameraLink(from, to); };
  }
  sc.clock = &clock_;
  std::shared_ptr<analysis::Service> service;
  try {
    service = analysis::Service::New(std::move(sc));
  } catch (const std::exception& e) {
    log::Error("analysis not started", {{"kind", KindOf(e)}});
    return;
  }
  analysis_.store(std::move(service));
  SyncAnalysis();
}

std::shared_ptr<analysis::Service> Recognition::Service() const { return analysis_.load(); }

std::shared_ptr<gallery::Store> Recognition::Gallery() const { return gallery_; }

int Recognition::DegradeLevel() const {
  const auto service = Service();
  return service ? service->DegradeLevel() : 0;
}

void Recognition::SyncAnalysis() {
  if (o_.schedule_stream_probes) o_.schedule_stream_probes();
  const std::shared_ptr<analysis::Service> service = Service();
  const std::shared_ptr<recording::Manager> recording = o_.recording ? o_.recording() : nullptr;
  if (!service && !recording) return;
  std::vector<std::string> dids;
  bool paused = false;
  try {
    for (const store::Camera& cam : store::Cameras(store_)) {
      if (cam.enabled && !cam.ip.empty() && o_.provider_ready(cam.did)) dids.push_back(cam.did);
    }
    paused = store_.Meta("recording_paused") == "true";
  } catch (const std::exception&) {
    return;  // the previous lists stay
  }
  if (recording) recording->Sync(paused ? std::vector<std::string>{} : dids);
  if (service && service->Running()) service->Sync(dids);
}

void Recognition::ScheduleCleanup(Periodic& periodic) {
  periodic.Start(kFirstCleanup, [this](std::stop_token) { return CleanupRound(); });
}

void Recognition::ScheduleStats(Periodic& periodic) {
  periodic.Every(StatsEvery(), StatsEvery(), [this](std::stop_token) { StatsRound(); });
}

base::Millis Recognition::CleanupRound() {
  if (engine_) {
    const analysis::CleanupResult r = engine_->Cleanup(std::chrono::hours(24) * RetentionDays(store_));
    if (r.error) {
      try {
        std::rethrow_exception(r.error);
      } catch (const std::exception& e) {
        log::Warn("event cleanup failed", {{"kind", KindOf(e)}});
      }
    } else if (r.removed > 0) {
      log::Info("expired events removed", {{"count", r.removed}});
    }
  }
  return kCleanupEvery;
}

base::Millis Recognition::StatsEvery() const {
  return cfg_.stats_every.count() > 0 ? cfg_.stats_every : kDefaultStatsEvery;
}

void Recognition::StatsRound() {
  const auto service = Service();
  if (!service || !service->Running()) return;
  log::Info("analysis stats", {{"status", service->Status().dump()}});
}

std::string Recognition::CameraName(const std::string& did) const {
  try {
    const store::Camera cam = store::GetCamera(store_, did);
    return cam.custom_name.empty() ? cam.name : cam.custom_name;
  } catch (const std::exception&) {
    return "";
  }
}

std::string Recognition::PersonName(const std::string& person_id) const {
  if (!gallery_) return "";
  try {
    return gallery_->GetPerson(person_id).name;
  } catch (const std::exception&) {
    return "";
  }
}

std::set<std::string> Recognition::QuietGroups() const {
  std::set<std::string> quiet;
  if (!gallery_) return quiet;
  try {
    for (const gallery::Group& g : gallery_->ListGroups()) {
      if (!g.alerts_as_known) quiet.insert(g.id);
    }
  } catch (const std::exception&) {
    quiet.clear();
  }
  return quiet;
}

void Recognition::SetLook(std::shared_ptr<LookService> look) {
  look_ = std::move(look);
  if (engine_) engine_->SetLook(look_);
}

void Recognition::Close() {
  if (o_.end_all_guided) o_.end_all_guided();
  const std::shared_ptr<analysis::Service> service = analysis_.exchange(nullptr);
  if (service) service->Close();
  // Its store lives in the gallery's folder and its fetch in the vision's:
  // both end before those close.
  if (look_) look_->Close();
  std::call_once(close_once_, [this] {
    if (engine_) engine_->Close();
    if (gallery_) {
      try {
        gallery_->Close();
      } catch (const std::exception& e) {
        log::Warn("gallery not closed cleanly", {{"kind", KindOf(e)}});
      }
    }
    if (vision_) vision_->Close();
  });
}

}  // namespace tavrel::worker
