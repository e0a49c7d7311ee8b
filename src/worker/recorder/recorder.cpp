#include "worker/recorder/recorder.h"

#include "base/json.h"
#include "base/log.h"
#include "live/stream.h"
#include "platform/machine.h"
#include "recording/manager.h"
#include "store/cameras.h"
#include "store/store.h"
#include "worker/recorder/recording_api.h"

namespace tavrel::worker {

Recorder::Recorder(RecorderOptions options) : opts_(std::move(options)) {
  if (opts_.events == nullptr) return;
  tee_ = std::make_unique<EventTee>(*opts_.events, opts_.reviewer, opts_.checkin_observe, [this](const recording::Event& ev) {
    if (auto rec = Manager()) rec->EventUpdate(ev);
  });
}

Recorder::~Recorder() = default;

std::shared_ptr<recording::Manager> Recorder::Manager() {
  std::lock_guard lock(mu_);
  return rec_;
}

void Recorder::Start() {
  if (opts_.disabled) return;
  recording::Config c;
  c.store = opts_.store;
  c.data_dir = opts_.data_dir;
  c.source = [this](std::string_view did, std::string_view quality, std::function<void(const live::Frame&)> fn) {
    std::shared_ptr<live::Stream> stream = opts_.source(did, quality);
    // Dials when idle; the ring renews a subscription that falls silent.
    std::function<void()> unsubscribe = stream->SubscribeFrames(std::move(fn), false);
    return std::function<void()>([stream, unsubscribe] { unsubscribe(); });
  };
  c.camera_name = [st = opts_.store](std::string_view did) {
    try {
      return store::GetCamera(*st, did).DisplayName();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  c.location = opts_.zone;
  c.clock = opts_.clock;
  c.free_bytes = [dir = opts_.data_dir] { return platform::DiskFree(dir); };
  c.system = [](const store::SystemEvent& e) { log::Warn("storage", {{"event", e.kind}, {"did", e.did}}); };
  std::shared_ptr<recording::Manager> rec;
  try {
    rec = std::make_shared<recording::Manager>(std::move(c));
  } catch (const std::exception& e) {
    log::Error("recording not started", {{"kind", KindOf(e)}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    rec_ = rec;
  }
  opts_.sync_analysis();
}

void Recorder::Stop() {
  // Playback sessions close first: their players read the recordings.
  if (opts_.close_playbacks) opts_.close_playbacks();
  std::shared_ptr<recording::Manager> rec;
  {
    std::lock_guard lock(mu_);
    rec.swap(rec_);
  }
  if (rec) rec->Close();  // outside the lock: closing waits for every ring
}

std::shared_ptr<RecordingApi> Recorder::Routes() {
  std::call_once(api_once_, [this] {
    RecordingApiDeps d;
    d.store = opts_.store;
    d.clock = opts_.clock;
    d.data_dir = opts_.data_dir;
    d.recorder = [this] { return Manager(); };
    d.zone_name = opts_.zone_name;
    d.settings_changed = [this](const std::string& did) {
      if (auto rec = Manager()) rec->Restart(did);
      opts_.sync_analysis();
    };
    d.journal = opts_.journal;
    d.worker = opts_.worker;
    api_ = std::make_shared<RecordingApi>(std::move(d));
  });
  return api_;
}

void Recorder::BindRoutes(RouteBindings& b) { RecordingApi::BindRoutes(b, Routes()); }

void Recorder::WithClip(json::Json& event) {
  if (!event.is_object()) return;
  event["clip"] = {{"available", false}, {"state", "none"}};
  std::shared_ptr<recording::Manager> rec = Manager();
  if (!rec) return;
  auto id = event.find("id");
  if (id == event.end() || !id->is_string() || id->get<std::string>().empty()) return;
  event["clip"] = json::Json::parse(rec->Clip(id->get<std::string>()).dump());
}

}  // namespace tavrel::worker
