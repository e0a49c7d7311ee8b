// The sound player of the mini PC: one per hub. It plays one request at a
// time from a short queue, either speech or a named tone, through a
// machine Backend, and refuses requests that come too often for one key,
// that find the queue full or that find no sound output on the machine.
// It also renders speech to PCM for camera speakers (Speech), with a small
// cache.
//
// Threads: every method may be called from any thread. One player task,
// started by the first accepted request and joined by Close, plays the
// queue. Locks: mu_ guards the probe cache, the cooldown maps, the warning
// time and the tone files, and is never held while a child program runs;
// probe_mu_ is held across a probe; speech_mu_ across a speech rendering,
// so a second caller with the same text finds it cached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "audio/backend.h"
#include "audio/pcm.h"
#include "base/cancel.h"
#include "base/clock.h"

namespace tavrel::audio {

// Result codes of the player.
inline constexpr std::string_view kSoundUnavailable = "sound_unavailable";
inline constexpr std::string_view kSoundCooldown = "sound_cooldown";
inline constexpr std::string_view kSoundBusy = "sound_busy";
inline constexpr std::string_view kSoundFailed = "sound_failed";
inline constexpr std::string_view kTimeout = "timeout";

struct PlayerConfig {
  std::shared_ptr<Backend> backend;  // required
  // Tone files and speech temporaries (0700, made when missing).
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tavrel-audio";
  base::Clock* clock = nullptr;  // cooldowns, probe cache, warnings, waits; the system clock when null
  base::Millis max_duration{30'000};  // one request, repetitions and pauses included
  base::Millis gap{10'000};           // between two accepted requests with the same key
  size_t queue = 3;                   // requests that may wait while one plays
};

struct Request {
  std::string key;   // cooldown key; empty: none
  std::string mode;  // "speak" or "tone"
  std::string text;
  std::string lang;  // "vi" or "en": picks the voice
  std::string tone;
  int volume = 0;  // 0..100
  int repeat = 1;  // below 1 counts as 1
  std::string output;  // empty: the system's default output
};

struct Result {
  bool ok = false;
  std::string error;  // a result code; empty on success
  base::Millis duration{0};
};

// Where one request's result arrives: holds it without a reader, so the
// player never waits for a caller that stopped waiting.
class ResultSlot {
 public:
  void Put(Result r);
  // The result, or nothing when stop came first.
  std::optional<Result> Wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Result> result_;
};

// An accepted request's slot, or the code it was refused with.
struct Ticket {
  std::shared_ptr<ResultSlot> slot;
  std::string refused;
};

class Player {
 public:
  explicit Player(PlayerConfig config);
  ~Player();  // Close
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // What the machine offers: the cached probe when younger than 60 s and
  // refresh is false, else a new probe (at most 15 s).
  Probe Info(bool refresh);
  // Accepts the request or refuses it with kSoundUnavailable (no sound on
  // this machine, or closed), kSoundCooldown or kSoundBusy (queue full).
  Ticket Enqueue(Request request);
  // Enqueue, then waits for the result; a refusal is a result with its code.
  Result Play(Request request);
  // Stops the playing request (it ends "sound_failed"), joins the player
  // task and answers every waiting request kSoundBusy. Later requests get
  // kSoundUnavailable. Idempotent.
  void Close();

  // The text spoken in the language as PCM, trimmed of silence; cached for
  // 5 minutes (32 entries). Throws kErrCannotRender without a Synthesizer,
  // kErrNotWav for a missing, oversized or unreadable file, the backend's
  // error, or a deadline error (at most 20 s within ctx).
  PCM Speech(const base::Deadline& ctx, const std::string& text, const std::string& lang);

 private:
  struct Job {
    Request req;
    std::shared_ptr<ResultSlot> done;
  };
  struct SpeechEntry {
    PCM pcm;
    int64_t at_ms;
  };

  void Loop(std::stop_token stop);
  Result PlayOne(const Request& req);
  std::filesystem::path ToneFile(const std::string& tone, int volume);

  PlayerConfig cfg_;
  base::Clock& clock_;
  std::stop_source life_;
  base::BoundedQueue<Job> q_;

  std::mutex probe_mu_;  // one probe at a time
  std::mutex mu_;
  bool closed_ = false;                 // guarded by mu_
  bool started_ = false;                // guarded by mu_
  std::optional<Probe> probe_;          // guarded by mu_
  int64_t probed_ms_ = 0;               // guarded by mu_
  std::map<std::string, int> keys_;     // guarded by mu_: requests waiting or playing per key
  std::map<std::string, int64_t> last_; // guarded by mu_: when a key was last accepted
  std::optional<int64_t> warned_ms_;    // guarded by mu_
  std::map<std::string, std::filesystem::path> files_;  // guarded by mu_

  std::mutex speech_mu_;
  std::map<std::string, SpeechEntry> speech_;  // guarded by speech_mu_

  std::jthread task_;  // guarded by mu_ until closed
};

}  // namespace tavrel::audio
