// What a camera can do besides video (talk, sound, motor, stream levels):
// the provider's answer overruled by what a probe on the real camera
// confirmed, and the admin route that runs such a probe.
#include <thread>

#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "live/rtc_errors.h"
#include "live/stream.h"
#include "store/cameras.h"
#include "worker/cameras/camera_records.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/task_group.h"
#include "worker/media/keyframes.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::chrono::seconds kProbeDeadline{100};

std::string ProbeKey(const std::string& camera_id) { return "capabilities_probe:" + camera_id; }

// A stop token that fires when the outer one does or when the time is up.
class Deadline {
 public:
  Deadline(std::stop_token outer, std::chrono::milliseconds limit)
      : on_outer_(std::move(outer), [this] { src_.request_stop(); }),
        timer_([this, limit](std::stop_token own) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, own, limit, [] { return false; });
          if (!own.stop_requested()) src_.request_stop();
        }) {}
  std::stop_token token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
  std::stop_callback<std::function<void()>> on_outer_;
  std::jthread timer_;
};

}  // namespace

provider::Capabilities Cameras::CapabilitiesOf(const store::Camera& row) {
  provider::Capabilities caps;
  caps.source = "default";
  if (auto* capable = dynamic_cast<provider::Capable*>(ProviderOf(row.did))) {
    provider::Camera c;
    c.did = row.did;
    c.model = row.model;
    c.region = row.region;
    caps = capable->GetCapabilities(c);
  }
  caps = ApplyProbe(std::move(caps), ProbedOf(row.did));
  caps.stream = StreamCapsOf(row.did);
  if (caps.talk && caps.talk->codecs.empty()) caps.talk->codecs = {};
  return caps;
}

std::optional<SavedProbe> Cameras::ProbedOf(const std::string& camera_id) {
  std::lock_guard lock(caps_mu_);
  if (auto it = probed_.find(camera_id); it != probed_.end()) return it->second;
  std::optional<SavedProbe> saved;
  try {
    saved = ParseSavedProbe(store_.Meta(ProbeKey(camera_id)));
  } catch (const std::exception&) {
    // An unreadable value counts as none, cached as such.
  }
  probed_[camera_id] = saved;
  return saved;
}

void Cameras::SaveProbe(const std::string& camera_id, const provider::ProbeReport& report) {
  SavedProbe next = MergeProbe(ProbedOf(camera_id), report, clock_.NowMs() / 1000);
  store_.SetMeta(ProbeKey(camera_id), json::Dump(SavedProbeJson(next)));
  std::lock_guard lock(caps_mu_);
  probed_[camera_id] = next;
}

void Cameras::HandleCameraProbe(ResponseWriter& w, Request& r) {
  bool ptz = false, streams = false;
  if (!httpserver::Decode(
          w, r,
          [&](const json::Json& body) {
            json::ObjectReader rd(body);
            ptz = rd.Optional<bool>("ptz").value_or(false);
            streams = rd.Optional<bool>("streams").value_or(false);
            rd.Finish();
          },
          true)) {
    return;
  }
  const std::string did = r.PathValue("did");
  store::Camera row;
  try {
    if (auto [id, ok] = camid::Normalize(did); !ok || id != did) throw Error(store::kErrNotFound);
    row = store::GetCamera(store_, did);
  } catch (const std::exception&) {
    httpserver::WriteError(w, 404, "not_found", "no such camera");
    return;
  }
  if (streams) {
    if (ptz) {
      httpserver::WriteError(w, 422, "invalid_request", "probe the streams or the motor, one at a time");
      return;
    }
    HandleStreamProbe(w, r, row);
    return;
  }
  auto* prober = dynamic_cast<provider::Prober*>(ProviderOf(did));
  if (prober == nullptr) {
    httpserver::WriteError(w, 501, "unsupported", "this camera's provider cannot test capabilities yet");
    return;
  }
  {
    std::lock_guard lock(caps_mu_);
    if (probing_[did]) {
      httpserver::WriteError(w, 409, "busy", "a probe of this camera is running");
      return;
    }
    probing_[did] = true;
  }
  struct Unmark {
    Cameras* self;
    std::string did;
    ~Unmark() {
      std::lock_guard lock(self->caps_mu_);
      self->probing_.erase(did);
    }
  } unmark{this, did};

  Deadline deadline(opts_.tasks->token(), kProbeDeadline);
  std::shared_ptr<live::Stream> stream;
  try {
    stream = Source(did, "hd");
  } catch (const live::StreamError& e) {
    httpserver::WriteError(w, 503, "camera_offline", "the camera is not reachable: " + e.cause());
    return;
  }
  Keyframes keeper(clock_);
  live::Subscription sub;
  try {
    sub = stream->Subscribe([&keeper](const live::Frame& f) { keeper.Put(f); }, false);
  } catch (const std::exception&) {
    httpserver::WriteError(w, 503, "camera_offline", "the camera is not reachable");
    return;
  }
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() {
      if (fn) fn();
    }
  } unsubscribe{sub.unsubscribe};
  auto producer = stream->CurrentProducer();
  if (!producer) {
    httpserver::WriteError(w, 503, "camera_offline", "the camera connection dropped");
    return;
  }
  provider::ProbeOptions opts;
  opts.ptz = ptz;
  opts.picture = [&keeper](std::stop_token stop, int64_t since) { return keeper.Thumb(stop, since); };
  provider::ProbeReport report;
  try {
    report = prober->Probe(deadline.token(), LiveCamera(row), producer, opts);
  } catch (const std::exception& e) {
    // The provider's text may carry addresses or account details: it is
    // logged by kind only and the client gets a fixed message.
    log::Warn("camera probe failed", {{"did", did}, {"kind", KindOf(e)}});
    httpserver::WriteError(w, 502, "probe_failed", "the camera could not be probed");
    return;
  }
  try {
    SaveProbe(did, report);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "cameras/probe", e);
    return;
  }
  log::Info("camera probed", {{"did", did},
                              {"model", row.model},
                              {"ptz", ptz},
                              {"talk_verified", report.talk_verified},
                              {"ptz_verified", report.ptz_verified}});
  httpserver::WriteJson(w, 200,
                        {{"did", did},
                         {"model", row.model},
                         {"report", provider::ToJson(report)},
                         {"capabilities", provider::ToJson(CapabilitiesOf(row))}});
}

}  // namespace tavrel::worker
