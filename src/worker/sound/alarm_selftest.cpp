// POST /admin/v1/cameras/{did}/alarm-listening/selftest: records a stretch of
// the camera's sound through its listener, mixes a synthetic alarm into a
// copy and runs the detector over both.
#include <chrono>
#include <cmath>
#include <condition_variable>

#include "alarmsound/detector.h"
#include "alarmsound/synth.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "worker/hub/routes.h"
#include "worker/sound/alarm_watch.h"
#include "worker/sound/audio.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// A stream claiming a higher rate is not recorded, so the recording stays
// within 48000 x 60 samples.
constexpr int64_t kMaxRecordRate = 48000;
constexpr double kMinSeconds = 8;

double Round(double v, double unit) { return std::round(v / unit) * unit; }

struct SelfTestBody {
  std::string pattern;
  std::optional<double> level_db;
  double seconds = 0;
  double freq_hz = 0;
};

// The probe's side: the recording, shared with the handler under its lock.
struct Recording {
  std::mutex mu;
  std::condition_variable_any cv;
  int64_t rate = 0;
  std::vector<int16_t> samples;
  bool full = false;

  void Add(std::span<const int16_t> s, int64_t packet_rate, double seconds) {
    std::lock_guard lock(mu);
    if (full || packet_rate <= 0 || packet_rate > kMaxRecordRate) return;
    if (rate == 0) {
      rate = packet_rate;
      samples.reserve(size_t(double(rate) * seconds) + 4096);
    }
    if (packet_rate != rate) return;
    const auto want = size_t(double(rate) * seconds);
    samples.insert(samples.end(), s.begin(), s.end());
    if (samples.size() >= want) {
      full = true;
      cv.notify_all();
    }
  }
};

json::Json Analyse(const std::vector<int16_t>& pcm, int64_t rate) {
  const auto started = std::chrono::steady_clock::now();
  alarmsound::Detector det(alarmsound::Config{.sample_rate = rate});
  json::Json detections = json::Json::array();
  const size_t chunk = size_t(rate / 50);
  for (size_t at = 0; at < pcm.size(); at += chunk) {
    for (const auto& d : det.Write(std::span(pcm).subspan(at, std::min(chunk, pcm.size() - at))))
      detections.push_back({{"event", d.kind == alarmsound::kCo ? "co_alarm" : "smoke_alarm"},
                            {"at_s", Round(double(d.end_ns) / 1e9, 0.01)},
                            {"freq_hz", d.freq_hz},
                            {"level_dbfs", d.level_dbfs},
                            {"cycles", d.cycles},
                            {"continuation", d.continuation},
                            {"confidence", d.confidence}});
  }
  const alarmsound::Stats s = det.GetStats();
  json::Json pulses = json::Json::array();
  for (const auto& p : det.Pulses())
    pulses.push_back({{"start_s", Round(double(p.start_ns) / 1e9, 0.001)},
                      {"on_s", Round(double(p.end_ns - p.start_ns) / 1e9, 0.001)},
                      {"freq_hz", p.freq_hz},
                      {"level_dbfs", p.level_dbfs}});
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  const double seconds = double(pcm.size()) / double(rate);
  return {{"detections", detections},
          {"stats",
           {{"Seconds", s.seconds},
            {"Frames", s.frames},
            {"ToneFrames", s.tone_frames},
            {"Pulses", s.pulses},
            {"LevelDBFS", std::isfinite(s.level_dbfs) ? json::Json(s.level_dbfs) : json::Json(nullptr)},
            {"MaxTonalityDB", s.max_tonality_db},
            {"Detections", s.detections}}},
          {"pulses", pulses},
          {"cpu_ms_per_s", seconds > 0 ? std::round(double(us) / seconds) / 1000 : 0.0}};
}

}  // namespace

void Sound::HandleAlarmSelfTest(ResponseWriter& w, Request& r) {
  auto cam = AlarmCamera(w, r);
  if (!cam) return;
  SelfTestBody body;
  if (!httpserver::Decode(
          w, r,
          [&](const json::Json& j) {
            json::ObjectReader reader(j);
            body.pattern = reader.Optional<std::string>("pattern").value_or("");
            body.level_db = reader.Optional<double>("level_db");  // null: the default
            body.seconds = reader.Optional<double>("seconds").value_or(0);
            body.freq_hz = reader.Optional<double>("freq_hz").value_or(0);
            reader.Finish();
          },
          true)) {
    return;
  }
  if (body.pattern.empty()) body.pattern = "t3";
  const double level = body.level_db.value_or(-30);
  const double seconds = body.seconds == 0 ? 16 : body.seconds;
  const double freq = body.freq_hz == 0 ? 3100 : body.freq_hz;
  if (body.pattern != "t3" && body.pattern != "t4")
    return httpserver::WriteError(w, 422, "invalid_request", "pattern must be t3 or t4");
  if (!(level >= -70 && level <= -3)) return httpserver::WriteError(w, 422, "invalid_request", "level_db must be -70 to -3");
  if (!(seconds >= kMinSeconds && seconds <= 60))
    return httpserver::WriteError(w, 422, "invalid_request", "seconds must be 8 to 60");
  if (!(freq >= 2700 && freq <= 3700))
    return httpserver::WriteError(w, 422, "invalid_request", "freq_hz must be 2700 to 3700");

  auto listener = alarms_->ListenerOf(cam->did);
  if (!listener)
    return httpserver::WriteError(w, 409, "not_listening", "turn listening on for this camera first");

  auto rec = std::make_shared<Recording>();
  auto cancel = listener->AddProbe(
      [rec, seconds](std::span<const int16_t> s, int64_t rate) { rec->Add(s, rate, seconds); });
  {
    std::unique_lock lock(rec->mu);
    rec->cv.wait_for(lock, r.stop, std::chrono::duration<double>(seconds + 10), [&] { return rec->full; });
  }
  cancel();

  std::lock_guard lock(rec->mu);  // late packets cannot change it now
  const int64_t rate = rec->rate;
  const double recorded = double(rec->samples.size()) / double(rate == 0 ? 1 : rate);
  if (rate == 0 || double(rec->samples.size()) < double(rate) * kMinSeconds) {
    return httpserver::WriteError(w, 503, "no_audio", "not enough sound from the camera",
                                  {{"state", alarmsound::ListenStateName(listener->Status().state)},
                                   {"seconds", recorded}});
  }
  alarmsound::Alarm alarm{.kind = std::string(body.pattern == "t4" ? alarmsound::kCo : alarmsound::kSmoke),
                          .sample_rate = rate,
                          .freq_hz = freq,
                          .level_dbfs = level,
                          .cycles = 3,
                          .scale = 1,
                          .lead_seconds = 0.5};
  const std::vector<double> synth = alarm.Samples();
  std::vector<int16_t> mixed = rec->samples;
  alarmsound::Mix(mixed, synth, 0, 0);
  httpserver::WriteJson(w, 200,
                        {{"did", cam->did},
                         {"codec", listener->Status().codec},
                         {"sample_rate", rate},
                         {"seconds", recorded},
                         {"injected",
                          {{"pattern", body.pattern},
                           {"level_dbfs", level},
                           {"freq_hz", freq},
                           {"seconds", double(synth.size()) / double(rate)}}},
                         {"baseline", Analyse(rec->samples, rate)},
                         {"with_alarm", Analyse(mixed, rate)}});
}

}  // namespace tavrel::worker
