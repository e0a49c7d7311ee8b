// Stream levels: which level serves each quality of a camera, the probes
// that measure them (queued in the background or asked by the owner), and
// the combined status of a camera's shared streams.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.h"
#include "httpserver/reply.h"
#include "live/stream.h"
#include "provider/errors.h"
#include "provider/provider.h"
#include "recording/manager.h"
#include "store/cameras.h"
#include "streamprobe/probe.h"
#include "worker/cameras/camera_records.h"
#include "worker/cameras/cameras.h"
#include "worker/cameras/stream_probes.h"
#include "worker/hub/config.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kProbeLimit{100'000};
constexpr milliseconds kOwnerProbeLimit{110'000};
// Dropped connections get a moment to let go of the camera before probing.
constexpr milliseconds kAfterInterrupt{1'500};
const char* const kUnreachable = "the camera is not reachable (no address, or its account is signed out)";

std::string Rfc3339(int64_t unix_s) { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time_t(unix_s))); }

bool Answered(const std::vector<streamprobe::Result>& results) {
  for (const auto& r : results) {
    if (r.ok) return true;
    if (!r.reason.empty() && !r.reason.starts_with("no connection") && !r.reason.starts_with("not tried") &&
        !r.reason.starts_with("probe ended")) {
      return true;
    }
  }
  return false;
}

std::string DescribeLevel(const StoredProbe& p, const std::string& level) {
  for (const auto& r : p.levels) {
    if (r.quality == level) {
      return fmt::format("{}x{} {} {:.0f}fps gop {:.1f}s", r.width, r.height, r.codec, r.fps, r.keyframe_s);
    }
  }
  return "?";
}

}  // namespace

StreamProbeState& Cameras::Probes() {
  std::call_once(sp_once_, [this] {
    sp_ = std::make_shared<StreamProbeState>(clock_, cfg_.stream_probe, [drain = probe_drain_] { drain->Kick(); });
  });
  return *sp_;
}

Level Cameras::ResolveLevel(provider::Provider& p, std::string_view quality, const store::Camera& row) {
  const std::string q = quality.empty() ? "hd" : std::string(quality);
  if (q == "hd" && row.quality.size() == 1 && Has(p, "quality_levels")) return {row.quality, "hd", false};
  if (q == "hd" || q == "sd") {
    if (auto probe = StreamProbeOf(row.did); probe && !probe->hd.empty()) {
      const std::string level = q == "hd" ? probe->hd : probe->sd;
      if (!level.empty()) return {level, level == probe->hd ? "hd" : q, true};
    }
  }
  return {q, q, false};
}

std::optional<StoredProbe> Cameras::StreamProbeOf(const std::string& did) {
  if (auto cached = Probes().Cached(did)) return *cached;
  std::optional<StoredProbe> probe;
  try {
    probe = ParseProbe(store_.Meta(std::string(kProbeKeyPrefix) + did));
  } catch (const std::exception&) {
    // Unreadable counts as none.
  }
  Probes().Cache(did, probe);
  return probe;
}

void Cameras::SaveStreamProbe(const std::string& did, const StoredProbe& probe) {
  store_.SetMeta(std::string(kProbeKeyPrefix) + did, ProbeJson(probe).dump());
  Probes().Cache(did, probe);
}

std::optional<provider::StreamCaps> Cameras::StreamCapsOf(const std::string& did) {
  auto p = StreamProbeOf(did);
  if (!p) return std::nullopt;
  return provider::StreamCaps{p->levels, p->hd, p->sd, "probe", p->at};
}

void Cameras::NoteFirmware(const std::vector<provider::Camera>& cameras) {
  for (const auto& c : cameras) {
    if (!c.firmware.empty()) Probes().NoteFirmware(c.did, c.firmware);
  }
}

std::string Cameras::StaleProbe(provider::StreamProber& prober, const store::Camera& row) {
  auto probe = StreamProbeOf(row.did);
  if (!probe) return "new camera";
  if (probe->model != row.model) return "model changed";
  if (probe->rules < kProbeRules) return "probe rules changed";
  const std::string known = Probes().FirmwareOf(row.did);
  if (!known.empty() && !probe->firmware.empty() && known != probe->firmware) return "firmware changed";
  provider::Camera cam;
  cam.did = row.did;
  cam.model = row.model;
  cam.firmware = probe->firmware;
  if (prober.StreamFingerprint(cam) != probe->fingerprint) return "connection changed";
  if (probe->firmware.empty() && !known.empty()) {
    probe->firmware = known;
    cam.firmware = known;
    probe->fingerprint = prober.StreamFingerprint(cam);
    try {
      SaveStreamProbe(row.did, *probe);
    } catch (const std::exception& e) {
      log::Warn("camera stream probe not saved", {{"did", row.did}, {"kind", KindOf(e)}});
    }
  }
  return "";
}

void Cameras::ScheduleStreamProbes() {
  std::vector<store::Camera> rows;
  try {
    rows = store::Cameras(store_);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& row : rows) {
    provider::Provider* p = ProviderOf(row.did);
    if (p == nullptr || !p->Ready() || !row.enabled || row.ip.empty()) continue;
    LogStreamChoice(row);
    auto* prober = dynamic_cast<provider::StreamProber*>(p);
    if (prober == nullptr || !cfg_.stream_probe) continue;
    if (std::string why = StaleProbe(*prober, row); !why.empty()) Probes().Queue(row.did, why);
  }
}

void Cameras::LogStreamChoice(const store::Camera& row) {
  if (!Probes().FirstLog(row.did)) return;
  std::vector<log::Attr> attrs = {{"did", row.did}, {"model", row.model}};
  provider::Provider* p = ProviderOf(row.did);
  auto probe = StreamProbeOf(row.did);
  if (p != nullptr && row.quality.size() == 1 && Has(*p, "quality_levels")) {
    attrs.insert(attrs.end(), {{"source", "owner"}, {"hd", row.quality}});
  } else if (probe && !probe->hd.empty()) {
    attrs.insert(attrs.end(), {{"source", "probe"},
                               {"hd", probe->hd},
                               {"hd_stream", DescribeLevel(*probe, probe->hd)},
                               {"sd", probe->sd},
                               {"sd_stream", DescribeLevel(*probe, probe->sd)},
                               {"probed_at", Rfc3339(probe->at)}});
  } else {
    attrs.insert(attrs.end(), {{"source", "fallback"},
                               {"probed", probe.has_value()},
                               {"note", "provider defaults until a probe finds a working level"}});
  }
  log::Write(log::Level::kInfo, "camera streams", attrs);
}

void Cameras::StreamProbeDrain(std::stop_token stop) {
  while (auto job = stop.stop_requested() ? std::nullopt : Probes().TryTake()) {
    // A failing level asks for a probe only while its camera is online.
    if (job->reason.starts_with("level ")) {
      std::lock_guard lock(mu_);
      if (auto it = online_.find(job->did); it == online_.end() || !it->second) continue;
    }
    try {
      ProbeStreams(stop, job->did, job->reason);
    } catch (const std::exception& e) {
      if (!IsSentinel(e, kErrProbeBusy)) {
        log::Info("camera stream probe not done", {{"did", job->did}, {"why", job->reason}, {"err", e.what()}});
      }
    }
  }
}

std::vector<std::shared_ptr<live::Stream>> Cameras::StreamsOf(const std::string& did) {
  std::vector<std::shared_ptr<live::Stream>> mine;
  std::lock_guard lock(mu_);
  for (auto it = streams_.lower_bound(did + "|"); it != streams_.end() && it->first.starts_with(did + "|"); ++it) {
    mine.push_back(it->second);
  }
  return mine;
}

void Cameras::RetireStreams(const std::string& did) {
  std::vector<std::shared_ptr<live::Stream>> retiring;
  {
    std::lock_guard lock(mu_);
    retiring = TakeStreamsLocked([&](const std::string& d) { return d == did; });
  }
  for (auto& s : retiring) {
    s->Retire();
    s->Close();
  }
}

Cameras::ProbeOutcome Cameras::ProbeStreams(std::stop_token stop, const std::string& did, const std::string& reason) {
  store::Camera row = store::GetCamera(store_, did);
  provider::Provider* p = ProviderOf(did);
  auto* prober = dynamic_cast<provider::StreamProber*>(p);
  if (prober == nullptr) throw Error(provider::kErrNotSupported);
  if (!p->Ready() || row.ip.empty()) throw Error(kUnreachable);
  StreamProbeState& sp = Probes();
  if (!sp.Start(did)) throw Error(kErrProbeBusy);
  struct Running {
    StreamProbeState& sp;
    const std::string& did;
    ~Running() { sp.Finish(did); }
  } running{sp, did};
  if (!sp.Enter(stop)) throw Error("worker: the probe did not start before it was cancelled");
  struct Entered {
    StreamProbeState& sp;
    ~Entered() { sp.Leave(); }
  } entered{sp};

  // The probe's own limit, on top of the caller's stop.
  std::stop_source limit;
  std::stop_callback forward(stop, [&] { limit.request_stop(); });
  auto timer = std::jthread([&limit, this](std::stop_token own) {
    if (!clock_.SleepFor(kProbeLimit, own)) return;
    limit.request_stop();
  });

  provider::Camera cam = LiveCamera(row);
  cam.firmware = sp.FirmwareOf(did);
  const std::vector<streamprobe::Level> levels = prober->StreamLevels(limit.get_token(), cam);
  if (levels.empty()) throw Error(provider::kErrNotSupported);

  auto gate = sp.GateOf(did);
  if (!gate->Shut("probing the camera's stream qualities")) throw Error(kErrProbeBusy);
  struct Opened {
    live::Gate& gate;
    ~Opened() { gate.Open(); }
  } opened{*gate};

  const int64_t start = clock_.NowMs();
  int interrupted = 0;
  for (auto& s : StreamsOf(did)) interrupted += s->Interrupt() ? 1 : 0;
  log::Info("camera stream probe: streams paused", {{"did", did},
                                                    {"model", row.model},
                                                    {"why", reason},
                                                    {"levels", int64_t(levels.size())},
                                                    {"streams_interrupted", int64_t(interrupted)}});
  if (interrupted > 0) clock_.SleepFor(kAfterInterrupt, limit.get_token());

  streamprobe::Options options;
  options.decode = streamprobe::FFmpeg;
  auto results = streamprobe::Probe(
      limit.get_token(), levels,
      [&](const std::string& level) {
        // The provider's own stream: not shared and not held by the gate.
        return streamprobe::SourceOf(p->Stream(cam, provider::StreamOptions{level, 0, true}));
      },
      options, clock_);
  const streamprobe::Choice choice = streamprobe::Choose(results);

  StoredProbe probe;
  probe.at = clock_.NowMs() / 1000;
  probe.rules = kProbeRules;
  probe.fingerprint = prober->StreamFingerprint(cam);
  probe.model = row.model;
  probe.firmware = cam.firmware;
  probe.reason = reason;
  probe.levels = results;
  probe.hd = choice.hd;
  probe.sd = choice.sd;

  const auto previous = StreamProbeOf(did);
  const bool kept = choice.any || (!previous && Answered(results));
  const bool changed = kept && (probe.hd != (previous ? previous->hd : "") || probe.sd != (previous ? previous->sd : ""));
  if (changed) RetireStreams(did);
  probe.paused_ms = clock_.NowMs() - start;
  gate->Open();
  if (kept) {
    SaveStreamProbe(did, probe);
    sp.Forget(did);
  }
  std::vector<log::Attr> done = {{"did", did},   {"model", row.model}, {"firmware", probe.firmware}, {"why", reason},
                     {"paused_ms", probe.paused_ms}, {"hd", probe.hd}, {"sd", probe.sd}, {"kept", kept},
                     {"changed", changed}};
  for (const auto& r : results) {
    done.emplace_back("level_" + r.quality,
                    r.ok ? fmt::format("{}x{} {} {:.1f}fps gop {:.1f}s {}kbps decode {}", r.width, r.height, r.codec,
                                       r.fps, r.keyframe_s, r.kbps, r.decoded)
                         : "rejected: " + r.reason);
  }
  log::Write(log::Level::kInfo, "camera stream probe: done, streams resumed", done);
  if (kept) {
    try {
      LogStreamChoice(store::GetCamera(store_, did));
    } catch (const std::exception&) {
    }
  }
  if (changed) {
    // Analysis and recording follow the new levels when they restart.
    opts_.sync_analysis();
    Nb()->RestartCamera(did);
    opts_.restart_recording(did);
  }
  if (!kept && previous) {
    return {*previous, "no level worked; the levels chosen on " + Rfc3339(previous->at) + " stay"};
  }
  return {probe, ""};
}

void Cameras::HandleStreamProbe(httpserver::ResponseWriter& w, httpserver::Request& r, const store::Camera& row) {
  std::stop_source limit;
  std::stop_callback forward(r.stop, [&] { limit.request_stop(); });
  auto timer = std::jthread([&limit, this](std::stop_token own) {
    if (clock_.SleepFor(kOwnerProbeLimit, own)) limit.request_stop();
  });
  ProbeOutcome out;
  try {
    out = ProbeStreams(limit.get_token(), row.did, "owner");
  } catch (const std::exception& e) {
    if (IsSentinel(e, provider::kErrNotSupported)) {
      return httpserver::WriteError(w, 501, "unsupported", "this camera's provider cannot probe stream qualities");
    }
    if (IsSentinel(e, kErrProbeBusy)) return httpserver::WriteError(w, 409, "busy", kErrProbeBusy.text);
    return httpserver::WriteError(w, 503, "camera_offline", e.what());
  }
  json::Json body = {{"did", row.did}, {"model", row.model}, {"probe", ProbeJson(out.probe)},
                     {"capabilities", provider::ToJson(CapabilitiesOf(row))}};
  if (!out.note.empty()) body["note"] = out.note;
  httpserver::WriteJson(w, 200, body);
}

live::StreamStatus Cameras::CameraStream(const std::string& camera_id) {
  std::vector<live::StreamStatus> statuses;
  for (const auto& s : StreamsOf(camera_id)) statuses.push_back(s->Status());
  return CombineStatus(statuses);
}

void Cameras::StreamStatusDrain(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto did = stream_dirty_->TryPop();
    if (!did) return;
    Nb()->PublishStream(*did, CameraStream(*did));
  }
}

}  // namespace tavrel::worker
