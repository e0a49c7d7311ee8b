#include "audio/player.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/errors.h"
#include "audio/temp_wav.h"
#include "audio/tones.h"
#include "audio/wav.h"
#include "base/files.h"
#include "base/log.h"

namespace tavrel::audio {
namespace {

constexpr base::Millis kProbeMaxAge{60'000};
constexpr base::Millis kProbeLimit{15'000};
constexpr base::Millis kWarnEvery{600'000};
constexpr base::Millis kRepeatPause{400};
constexpr base::Millis kSpeechLimit{20'000};
constexpr base::Millis kSpeechMaxAge{300'000};
constexpr size_t kSpeechEntries = 32;

// What a failure's log says instead of the error's own text, which may
// carry a path or the spoken words.
std::string Detail(const std::exception& e, bool stopped) {
  if (stopped) return "stopped";
  if (const auto* exit = dynamic_cast<const ExitError*>(&e)) return fmt::format("exit status {}", exit->code());
  if (IsSentinel(e, kErrUnknownTone)) return "unknown tone";
  return "error";
}

}  // namespace

void ResultSlot::Put(Result r) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(r);
  }
  cv_.notify_all();
}

std::optional<Result> ResultSlot::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return result_.has_value(); });
  return result_;
}

namespace {
// Unset fields take their defaults.
PlayerConfig WithDefaults(PlayerConfig c) {
  const PlayerConfig defaults;
  if (c.dir.empty()) c.dir = defaults.dir;
  if (c.max_duration <= base::Millis(0)) c.max_duration = defaults.max_duration;
  if (c.gap <= base::Millis(0)) c.gap = defaults.gap;
  if (c.queue == 0) c.queue = defaults.queue;
  return c;
}
}  // namespace

Player::Player(PlayerConfig config)
    : cfg_(WithDefaults(std::move(config))), clock_(cfg_.clock ? *cfg_.clock : base::SystemClock()), q_(cfg_.queue) {}

Player::~Player() { Close(); }

Probe Player::Info(bool refresh) {
  {
    std::lock_guard lock(mu_);
    if (!refresh && probe_ && clock_.NowMs() - probed_ms_ < kProbeMaxAge.count()) return *probe_;
  }
  std::lock_guard probing(probe_mu_);
  Probe p = cfg_.backend->GetProbe(base::Deadline::In(kProbeLimit, life_.get_token(), clock_));
  std::lock_guard lock(mu_);
  probe_ = p;
  probed_ms_ = clock_.NowMs();
  return p;
}

Ticket Player::Enqueue(Request req) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, std::string(kSoundUnavailable)};
  }
  if (!Info(false).available) {
    std::lock_guard lock(mu_);
    const int64_t now = clock_.NowMs();
    if (!warned_ms_ || now - *warned_ms_ >= kWarnEvery.count()) {
      log::Warn("sound unavailable: no audio output or player on this machine", {{"error", kSoundUnavailable}});
      warned_ms_ = now;
    }
    return {nullptr, std::string(kSoundUnavailable)};
  }
  const int64_t now = clock_.NowMs();
  std::lock_guard lock(mu_);
  if (closed_) return {nullptr, std::string(kSoundUnavailable)};
  if (!started_) {
    started_ = true;
    task_ = std::jthread([this](std::stop_token) { Loop(life_.get_token()); });
  }
  // Keys past their gap carry no cooldown: dropped so the map stays small.
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= cfg_.gap.count(); });
  if (!req.key.empty() && (keys_.count(req.key) || last_.count(req.key))) return {nullptr, std::string(kSoundCooldown)};
  auto slot = std::make_shared<ResultSlot>();
  const std::string key = req.key, mode = req.mode;
  if (!q_.TryPush(Job{std::move(req), slot})) {
    log::Warn("sound dropped: another sound is playing and the queue is full", {{"mode", mode}, {"error", kSoundBusy}});
    return {nullptr, std::string(kSoundBusy)};
  }
  if (!key.empty()) {
    ++keys_[key];
    last_[key] = now;
  }
  return {slot, ""};
}

Result Player::Play(Request req) {
  const Ticket t = Enqueue(std::move(req));
  if (!t.slot) return {false, t.refused, base::Millis(0)};
  if (auto r = t.slot->Wait(life_.get_token())) return *r;
  return {false, std::string(kSoundBusy), base::Millis(0)};
}

void Player::Close() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    task = std::move(task_);
  }
  life_.request_stop();
  q_.Close();
  if (task.joinable()) task.join();
  while (auto job = q_.TryPop()) job->done->Put({false, std::string(kSoundBusy), base::Millis(0)});
}

void Player::Loop(std::stop_token stop) {
  while (auto job = q_.Pop(stop)) {
    if (stop.stop_requested()) {  // closed while this one waited
      job->done->Put({false, std::string(kSoundBusy), base::Millis(0)});
      break;
    }
    Result r = PlayOne(job->req);
    if (!job->req.key.empty()) {
      std::lock_guard lock(mu_);
      if (auto it = keys_.find(job->req.key); it != keys_.end() && --it->second <= 0) keys_.erase(it);
    }
    job->done->Put(std::move(r));
  }
}

std::filesystem::path Player::ToneFile(const std::string& tone, int volume) {
  const std::string key = fmt::format("{}-{}", tone, volume);
  {
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (auto it = files_.find(key); it != files_.end() && std::filesystem::exists(it->second, ec)) return it->second;
  }
  const base::Bytes wav = ToneWAV(tone, volume);  // refuses unknown names before any path is made
  base::MakeOwnerOnlyDir(cfg_.dir);
  const auto path = cfg_.dir / ("tone-" + key + ".wav");
  base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  std::lock_guard lock(mu_);
  files_[key] = path;
  return path;
}

Result Player::PlayOne(const Request& req) {
  const int64_t start = clock_.NowMs();
  const auto ctx = base::Deadline::In(cfg_.max_duration, life_.get_token(), clock_);
  const Probe probe = Info(false);
  std::string output = req.output;
  if (!output.empty() && !probe.HasOutput(output)) {
    log::Info("sound output not connected; the system output plays");
    output.clear();
  }
  const int n = std::max(1, req.repeat);
  std::string code, detail;
  try {
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        clock_.SleepFor(ctx.Left(kRepeatPause), ctx.stop());
        if (ctx.Passed()) throw Error("audio: stopped");
      }
      if (req.mode == "tone") {
        cfg_.backend->PlayWAV(ctx, ToneFile(req.tone, req.volume), output);
      } else if (req.mode == "speak") {
        const auto voice = probe.voices.find(req.lang);
        cfg_.backend->Speak(ctx, req.text, voice == probe.voices.end() ? "" : voice->second, req.volume, output);
      } else {
        throw Error(kErrUnknownMode);
      }
    }
  } catch (const std::exception& e) {
    const bool stopped = ctx.Passed();
    code = stopped && !life_.stop_requested() ? kTimeout : kSoundFailed;
    detail = Detail(e, stopped);
  }
  const base::Millis took(clock_.NowMs() - start);
  if (!code.empty()) {
    log::Warn("sound failed", {{"mode", req.mode}, {"tone", req.tone}, {"error", code}, {"detail", detail}});
  } else {
    log::Info("sound played", {{"mode", req.mode}, {"tone", req.tone}, {"repeat", n}, {"took", took.count()}});
  }
  return {code.empty(), code, took};
}

PCM Player::Speech(const base::Deadline& ctx, const std::string& text, const std::string& lang) {
  auto* synth = dynamic_cast<Synthesizer*>(cfg_.backend.get());
  if (!synth) throw Error(kErrCannotRender);
  const std::string key = lang + '\0' + text;
  std::lock_guard lock(speech_mu_);
  const int64_t now = clock_.NowMs();
  std::erase_if(speech_, [&](const auto& kv) { return now - kv.second.at_ms > kSpeechMaxAge.count(); });
  if (auto it = speech_.find(key); it != speech_.end()) return it->second.pcm;
  TempWav file(cfg_.dir);
  const auto voices = Info(false).voices;
  const auto voice = voices.find(lang);
  synth->Synthesize(ctx.Within(kSpeechLimit), text, voice == voices.end() ? "" : voice->second, file.path());
  std::error_code ec;
  const auto size = std::filesystem::file_size(file.path(), ec);
  // Checked before reading: a runaway engine never fills memory.
  if (ec || size > kMaxWavBytes) throw Error(kErrNotWav);
  const auto bytes = base::ReadFile(file.path());
  if (!bytes) throw Error(kErrNotWav);
  PCM pcm = TrimSilence(ReadWAV(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())));
  if (speech_.size() >= kSpeechEntries) {
    speech_.erase(std::min_element(speech_.begin(), speech_.end(), [](const auto& a, const auto& b) {
      return a.second.at_ms < b.second.at_ms;
    }));
  }
  speech_[key] = {pcm, now};
  return pcm;
}

}  // namespace tavrel::audio
