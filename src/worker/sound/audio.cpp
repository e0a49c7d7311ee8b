#include "worker/sound/audio.h"

#include <algorithm>
#include <charconv>

#include "audio/errors.h"
#include "audio/linux_backend.h"
#include "audio/packets.h"
#include "audio/tones.h"
#include "base/json.h"
#include "base/log.h"
#include "base/names.h"
#include "base/text.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "live/stream.h"
#include "rules/errors.h"
#include "rules/templates.h"
#include "rules/validate.h"
#include "store/cameras.h"
#include "worker/cameras/camera_records.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr int kDefaultVolume = 70;
// Rendering and playing of one camera speech: 20 s for the token, 30 s to play.
constexpr base::Millis kCameraSpeechLimit{50'000};
constexpr size_t kMaxPerson = 64;

std::shared_ptr<audio::Backend> BackendOr(std::shared_ptr<audio::Backend> b, const std::filesystem::path& dir) {
  if (b) return b;
  audio::LinuxBackendOptions opt;
  opt.dir = dir;
  return std::make_shared<audio::LinuxBackend>(opt);
}

// The cooldown key of a run: each greeted person has one of their own.
std::string CooldownKey(const SpeakerRun& run) {
  std::string key = run.source + ":" + run.rule_id;
  if (run.source == "checkin" && !run.person_id.empty()) key += ":" + run.person_id;
  return key;
}

std::string SampleSentence(const std::string& lang) {
  return lang == "vi" ? "Đây là âm thanh thử của Tavrelon trên mini PC."
                      : "This is a Tavrelon test sound on the mini PC.";
}

json::Json OutcomeJson(const rules::Result& r) {
  json::Json j = {{"ok", r.ok}};
  if (r.status != 0) j["status"] = r.status;
  j["duration_ms"] = r.duration_ms;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.fallback.empty()) j["fallback"] = r.fallback;
  return j;
}

}  // namespace

Sound::Sound(SoundOptions options)
    : opts_(std::move(options)),
      store_(*opts_.store),
      clock_(*opts_.clock),
      tasks_(*opts_.tasks),
      player_(
          audio::PlayerConfig{BackendOr(opts_.backend, opts_.data_dir / "audio"), opts_.data_dir / "audio", &clock_}),
      cams_(clock_, [this](const std::string& did) { return talk_call_of_ && talk_call_of_(did); }),
      alarm_host_(NewAlarmHost()),
      alarms_(std::make_unique<AlarmWatch>(*alarm_host_)) {}

Sound::~Sound() = default;

void Sound::Close() {
  player_.Close();
  alarms_->Stop();
}

int Sound::AudioVolume() {
  try {
    const std::string v = store_.Meta(kAudioVolumeKey);
    int volume = -1;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), volume);
    if (ec == std::errc() && end == v.data() + v.size() && volume >= 0 && volume <= 100) return volume;
  } catch (const std::exception&) {
  }
  return kDefaultVolume;
}

std::string Sound::AudioLang() {
  try {
    if (base::Lower(store_.Meta("owner_locale")).starts_with("vi")) return "vi";
  } catch (const std::exception&) {
  }
  return "en";
}

audio::Request Sound::AudioRequest(const std::string& text, const rules::Action& a) {
  audio::Request req;
  req.mode = a.mode;
  req.tone = a.tone;
  req.text = text;
  req.lang = a.lang.empty() ? AudioLang() : a.lang;
  req.volume = a.volume ? int(*a.volume) : AudioVolume();
  req.repeat = int(std::max<int64_t>(1, a.repeat));
  try {
    req.output = store_.Meta(kAudioOutputKey);
  } catch (const std::exception&) {
  }
  return req;
}

rules::Result Sound::MiniPCSpeaker(const SpeakerRun& run, const std::string& text, const rules::Action& a) {
  audio::Request req = AudioRequest(text, a);
  rules::Result r;
  if (run.test) {
    const auto played = player_.Play(std::move(req));
    r.ok = played.ok;
    r.error = played.error;
    return r;
  }
  req.key = CooldownKey(run);
  const auto ticket = player_.Enqueue(std::move(req));
  r.ok = ticket.slot != nullptr;
  r.error = ticket.refused;
  return r;
}

std::optional<Sound::CameraSpeaker> Sound::CameraSpeakerOf(const std::string& did) {
  if (did.empty()) return std::nullopt;
  if (auto [id, ok] = camid::Normalize(did); !ok || id != did) return std::nullopt;
  store::Camera row;
  provider::Capabilities caps;
  try {
    row = store::GetCamera(store_, did);
    caps = opts_.capabilities(row);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!caps.talk) return std::nullopt;
  auto* talker = dynamic_cast<provider::Talker*>(opts_.provider_of(did));
  if (!talker) return std::nullopt;
  const std::string codec = !caps.talk->codecs.empty() && caps.talk->codecs.front() == "opus" ? "opus" : "pcma";
  auto open = [this, did, row, talker, codec](std::stop_token stop) {
    // The connection of the stream that runs (any level but SD first),
    // else the "sd" stream's; its error is the open's.
    std::shared_ptr<live::Stream> stream = opts_.running_stream(did);
    if (!stream) stream = opts_.source(did, "sd");
    std::shared_ptr<live::Producer> producer = stream->CurrentProducer();
    if (!producer) throw Error("the camera connection is not up");
    return talker->OpenSpeaker(stop, LiveCamera(row), producer, codec);
  };
  return CameraSpeaker{codec, std::move(open)};
}

std::pair<rules::Result, bool> Sound::CameraSpeakerRun(const SpeakerRun& run, const std::string& text,
                                                       const rules::Action& a) {
  auto cam = CameraSpeakerOf(run.did);
  if (!cam) return {{}, false};
  if (talk_call_of_ && talk_call_of_(run.did)) return {{false, 0, 0, "busy", ""}, true};
  const int volume = a.volume ? int(*a.volume) : 100;  // the mini PC's volume is not the camera's
  const std::string lang = a.lang.empty() ? AudioLang() : a.lang;
  auto render = [this, mode = a.mode, tone = a.tone, text, lang, volume, codec = cam->codec](const base::Deadline& ctx) {
    const audio::PCM pcm = mode == "tone" ? audio::TonePCM(tone) : player_.Speech(ctx, text, lang);
    return audio::CameraPackets(pcm, codec, volume);
  };
  const int repeat = int(std::max<int64_t>(1, a.repeat));
  if (run.test) {
    // Bounded on its own, not by the request: the speech ends cleanly.
    const auto ctx = base::Deadline::In(kCameraSpeechLimit, tasks_.token(), clock_);
    std::vector<base::Bytes> packets;
    try {
      packets = render(ctx);
    } catch (const std::exception& e) {
      log::Info("camera speech: no rendering, the mini PC plays", {{"did", run.did}, {"error", KindOf(e)}});
      return {{}, false};
    }
    auto spoken = cams_.Speak(ctx, run.did, cam->open, packets, repeat);
    return {spoken.result, !spoken.fall_back};
  }
  if (!cams_.TakeCooldown(CooldownKey(run))) return {{false, 0, 0, "sound_cooldown", ""}, true};
  tasks_.Start([this, run, text, a, cam = std::move(*cam), render, repeat](std::stop_token stop) {
    const auto ctx = base::Deadline::In(kCameraSpeechLimit, stop, clock_);
    bool fall_back = false;
    try {
      fall_back = cams_.Speak(ctx, run.did, cam.open, render(ctx), repeat).fall_back;
    } catch (const std::exception&) {
      fall_back = true;  // no rendering
    }
    if (fall_back) {
      log::Info("camera speech: the mini PC plays instead", {{"did", run.did}});
      MiniPCSpeaker(run, text, a);
    }
  });
  return {{true, 0, 0, "", ""}, true};
}

rules::Result Sound::SpeakerAction(const SpeakerRun& run, const std::string& text, const rules::Action& a) {
  if (a.output == "camera") {
    auto [result, handled] = CameraSpeakerRun(run, text, a);
    if (handled) return result;
    rules::Result r = MiniPCSpeaker(run, text, a);
    r.fallback = "mini_pc";
    return r;
  }
  return MiniPCSpeaker(run, text, a);
}

json::Json Sound::AudioJson(const audio::Probe& probe) {
  const std::string output = store_.Meta(kAudioOutputKey);
  json::Json outputs = json::Json::array();
  for (const auto& o : probe.outputs) outputs.push_back(audio::ToJson(o));
  json::Json tones = json::Json::array();
  for (auto t : audio::kToneNames) tones.push_back(t);
  return {{"available", probe.available},
          {"outputs", outputs},
          {"output", output.empty() ? json::Json(nullptr) : json::Json(output)},
          {"output_connected", output.empty() || probe.HasOutput(output)},
          {"volume", AudioVolume()},
          {"lang", AudioLang()},
          {"voices", {{"vi", probe.voices.count("vi") > 0}, {"en", probe.voices.count("en") > 0}}},
          {"tones", tones}};
}

void Sound::HandleAudio(ResponseWriter& w, Request&) {
  const auto probe = player_.Info(true);
  try {
    httpserver::WriteJson(w, 200, AudioJson(probe));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "audio", e);
  }
}

void Sound::HandleAudioPut(ResponseWriter& w, Request& r) {
  bool has_output = false;
  std::optional<json::Json> output_raw;
  std::optional<int64_t> volume;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader reader(body);
        has_output = body.is_object() && body.contains("output");  // null included
        output_raw = reader.Raw("output");
        volume = reader.Optional<int64_t>("volume");
        reader.Finish();
      })) {
    return;
  }
  if (!has_output && !volume) {
    httpserver::WriteError(w, 422, "invalid_request", "nothing to change");
    return;
  }
  if (volume && (*volume < 0 || *volume > 100)) {
    httpserver::WriteError(w, 422, "invalid_request", "volume must be 0 to 100");
    return;
  }
  std::string output;
  if (output_raw) {
    if (!output_raw->is_string()) {
      httpserver::WriteError(w, 422, "invalid_request", "output must be an output id or null");
      return;
    }
    output = output_raw->get<std::string>();
  }
  try {
    if (has_output && !output.empty() && output != store_.Meta(kAudioOutputKey) &&
        !player_.Info(true).HasOutput(output)) {
      httpserver::WriteError(w, 422, "invalid_request", "output is not one of outputs");
      return;
    }
    if (has_output) store_.SetMeta(kAudioOutputKey, output);
    if (volume) store_.SetMeta(kAudioVolumeKey, std::to_string(*volume));
    httpserver::WriteJson(w, 200, AudioJson(player_.Info(false)));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "audio", e);
  }
}

void Sound::HandleAudioTest(ResponseWriter& w, Request& r) {
  rules::Action a;
  a.kind = "speaker";
  std::string did, person;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader reader(body);
        a.mode = reader.Optional<std::string>("mode").value_or("");
        a.text = reader.Optional<std::string>("text").value_or("");
        a.tone = reader.Optional<std::string>("tone").value_or("");
        a.volume = reader.Optional<int64_t>("volume");
        a.lang = reader.Optional<std::string>("lang").value_or("");
        a.output = reader.Optional<std::string>("output").value_or("");
        did = reader.Optional<std::string>("did").value_or("");
        person = reader.Optional<std::string>("person").value_or("");
        reader.Finish();
      })) {
    return;
  }
  if (a.mode == "speak" && a.text.empty()) a.text = SampleSentence(a.lang.empty() ? AudioLang() : a.lang);
  try {
    rules::Validate(a);
  } catch (const Error& e) {
    httpserver::WriteError(w, 422, "invalid_request", rules::ValidationMessage(e));
    return;
  }
  if ((base::ValidUtf8(person) ? base::CountCodePoints(person) : person.size()) > kMaxPerson) {
    httpserver::WriteError(w, 422, "invalid_request", "person is at most 64 characters");
    return;
  }
  if (a.output == "camera") {
    bool known = false;
    if (auto [id, ok] = camid::Normalize(did); ok && id == did && !did.empty()) {
      try {
        store::GetCamera(store_, did);
        known = true;
      } catch (const std::exception&) {
      }
    }
    if (!known) {
      httpserver::WriteError(w, 422, "invalid_request", "output camera needs did, a camera of this mini PC");
      return;
    }
  }
  if (const auto wait = test_limit_.Take(clock_.NowMs()); wait.count() > 0) {
    const int64_t secs = std::max<int64_t>(1, (wait.count() + 999) / 1000);
    httpserver::WriteError(w, 429, "rate_limited", "too many sound tests", {{"retry_after", secs}});
    return;
  }
  const std::string text = a.mode == "speak" ? rules::SpeechText({{"person", person}}, a) : "";
  const int64_t start = clock_.NowMs();
  SpeakerRun run{"test", "", did, "", true};
  rules::Result result;
  if (a.output == "camera") {
    result = SpeakerAction(run, text, a);
  } else {
    const auto played = player_.Play(AudioRequest(text, a));
    result.ok = played.ok;
    result.error = played.error;
  }
  result.duration_ms = clock_.NowMs() - start;
  httpserver::WriteJson(w, 200, OutcomeJson(result));
}

void Sound::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/audio", this, &Sound::HandleAudio);
  b.Bind("PUT", "/v1/audio", this, &Sound::HandleAudioPut);
  b.Bind("POST", "/v1/audio/test", this, &Sound::HandleAudioTest);
  b.Bind("GET", "/v1/alarm-listening", this, &Sound::HandleAlarmList);
  b.Bind("GET", "/v1/cameras/{did}/alarm-listening", this, &Sound::HandleAlarmGet);
  b.Bind("PUT", "/v1/cameras/{did}/alarm-listening", this, &Sound::HandleAlarmPut);
}

void Sound::BindAdminRoutes(RouteBindings& b) {
  b.Bind("POST", "/admin/v1/cameras/{did}/alarm-listening/selftest", this, &Sound::HandleAlarmSelfTest);
}

}  // namespace tavrel::worker
