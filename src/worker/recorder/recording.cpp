// The worker's recording manager: built when the worker runs (unless
// recording is switched off), told which cameras to record whenever the
// cameras change, and closed before the camera streams at shutdown.
#include "base/json.h"
#include "base/log.h"
#include "base/version.h"
#include "live/stream.h"
#include "platform/machine.h"
#include "provider/provider.h"
#include "recording/manager.h"
#include "store/cameras.h"
#include "worker/recorder/recording_api.h"
#include "worker/worker.h"

namespace tavrel::worker {

std::shared_ptr<recording::Manager> Worker::Recorder() {
  std::lock_guard lock(rec_mu_);
  return rec_;
}

void Worker::StartRecording() {
  if (cfg_.disable_recording) return;
  recording::Config c;
  c.store = store_.get();
  c.data_dir = cfg_.data_dir;
  c.source = [this](std::string_view did, std::string_view quality, std::function<void(const live::Frame&)> fn) {
    std::shared_ptr<live::Stream> stream = Source(did, quality);
    // Dials when idle; the ring renews a subscription that falls silent.
    std::function<void()> unsubscribe = stream->SubscribeFrames(std::move(fn), false);
    return std::function<void()>([stream, unsubscribe] { unsubscribe(); });
  };
  c.camera_name = [this](std::string_view did) {
    try {
      return store::GetCamera(*store_, did).DisplayName();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  c.location = viewers_.zone;
  c.clock = &clock_;
  c.free_bytes = [dir = cfg_.data_dir] { return platform::DiskFree(dir); };
  c.system = [](const store::SystemEvent& e) { log::Warn("storage", {{"event", e.kind}, {"did", e.did}}); };
  std::shared_ptr<recording::Manager> rec;
  try {
    rec = std::make_shared<recording::Manager>(std::move(c));
  } catch (const std::exception& e) {
    log::Error("recording not started", {{"kind", KindOf(e)}});
    return;
  }
  {
    std::lock_guard lock(rec_mu_);
    rec_ = rec;
  }
  SyncAnalysis();
}

void Worker::StopRecording() {
  // Playback sessions close first: their players read the recordings.
  if (playbacks_) playbacks_->CloseAll();
  std::shared_ptr<recording::Manager> rec;
  {
    std::lock_guard lock(rec_mu_);
    rec.swap(rec_);
  }
  if (rec) rec->Close();  // outside the lock: closing waits for every ring
}

void Worker::SyncAnalysis() {
  nb_->SyncAnalysis();
  SyncRecording();
  ScheduleStreamProbes();
}

void Worker::SyncRecording() {
  std::shared_ptr<recording::Manager> rec = Recorder();
  if (!rec) return;
  std::vector<std::string> dids;
  try {
    if (store_->Meta("recording_paused") != "true") {
      for (const store::Camera& cam : store::Cameras(*store_)) {
        provider::Provider* p = ProviderOf(cam.did);
        if (cam.enabled && !cam.ip.empty() && p != nullptr && p->Ready()) dids.push_back(cam.did);
      }
    }
  } catch (const std::exception& e) {
    log::Warn("recording cameras not read", {{"kind", KindOf(e)}});
    return;
  }
  rec->Sync(dids);
}

std::shared_ptr<RecordingApi> Worker::RecordingRoutes() {
  std::call_once(rec_api_once_, [this] {
    RecordingApiDeps d;
    d.store = store_.get();
    d.clock = &clock_;
    d.data_dir = cfg_.data_dir;
    d.recorder = [this] { return Recorder(); };
    d.zone_name = cfg_.time_zone.empty() ? "Local" : cfg_.time_zone;
    d.settings_changed = [this](const std::string& did) {
      if (auto rec = Recorder()) rec->Restart(did);
      SyncAnalysis();
    };
    d.journal = [this](std::string_view action, std::vector<std::string> detail) {
      JournalEntry(action, "", "owner", std::move(detail));
    };
    d.worker = [this, zone = d.zone_name] {
      const std::optional<bool> synced = ClockSynced();
      return json::OrderedJson{{"worker_id", WorkerId()},
                               {"name", Name()},
                               {"version", kVersion},
                               {"time_ms", clock_.NowMs()},
                               {"timezone", zone},
                               {"clock_synced", synced ? json::OrderedJson(*synced) : json::OrderedJson(nullptr)}};
    };
    rec_api_ = std::make_shared<RecordingApi>(std::move(d));
  });
  return rec_api_;
}

void Worker::WithClip(json::Json& event) {
  if (!event.is_object()) return;
  event["clip"] = {{"available", false}, {"state", "none"}};
  std::shared_ptr<recording::Manager> rec = Recorder();
  if (!rec) return;
  auto id = event.find("id");
  if (id == event.end() || !id->is_string() || id->get<std::string>().empty()) return;
  event["clip"] = json::Json::parse(rec->Clip(id->get<std::string>()).dump());
}

}  // namespace tavrel::worker
