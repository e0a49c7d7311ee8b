// A scripted sound backend for tests: records every call, "plays" each
// sound for a set time on the test's clock (ended early by the call's
// deadline or stop, which then throws as a killed child would), and
// renders speech as a tone into the file it is given.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "audio/backend.h"
#include "audio/errors.h"
#include "audio/tones.h"
#include "base/clock.h"
#include "base/files.h"

namespace tavrel::audio {

class ScriptedBackend : public Backend, public Synthesizer {
 public:
  struct Call {
    std::string op, what, voice, output;  // what: the file or the text
    int volume = 0;
  };

  explicit ScriptedBackend(base::Clock& clock) : clock_(clock) {
    probe_.available = true;
    probe_.outputs = {{"default", "Default", true}, {"hdmi", "HDMI", false}};
    probe_.voices = {{"en", "en-gb"}, {"vi", "vi"}};
  }

  void SetProbe(Probe p) {
    std::lock_guard lock(mu_);
    probe_ = std::move(p);
  }
  // How long each sound plays on the clock.
  void SetPlayFor(base::Millis d) { play_ms_ = d.count(); }
  // Each later call fails with this exit code (0: succeed).
  void SetExitCode(int code) { exit_code_ = code; }
  // Synthesize writes this instead of a WAV (none: the beep as WAV).
  void SetRendering(std::optional<std::string> bytes) {
    std::lock_guard lock(mu_);
    rendering_ = std::move(bytes);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int probes() const { return probes_.load(); }
  int renders() const { return renders_.load(); }

  void PlayWAV(const base::Deadline& ctx, const std::filesystem::path& file, const std::string& output) override {
    Record({"play", file.string(), "", output, 0});
    Sound(ctx);
  }
  Probe GetProbe(const base::Deadline&) override {
    ++probes_;
    std::lock_guard lock(mu_);
    return probe_;
  }
  void Speak(const base::Deadline& ctx, const std::string& text, const std::string& voice, int volume,
             const std::string& output) override {
    Record({"speak", text, voice, output, volume});
    Sound(ctx);
  }
  void Synthesize(const base::Deadline&, const std::string& text, const std::string& voice,
                  const std::filesystem::path& file) override {
    ++renders_;
    Record({"synthesize", text, voice, "", 0});
    std::optional<std::string> rendering;
    {
      std::lock_guard lock(mu_);
      rendering = rendering_;
    }
    if (exit_code_) throw ExitError("espeak-ng", exit_code_);
    if (!rendering) {
      const auto wav = ToneWAV("beep", 100);
      rendering = std::string(wav.begin(), wav.end());
    }
    base::WriteFileAtomic(file, *rendering);
  }

 private:
  void Record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  void Sound(const base::Deadline& ctx) {
    clock_.SleepFor(ctx.Left(base::Millis(play_ms_.load())), ctx.stop());
    if (ctx.Passed()) throw Error("process: time limit reached");
    if (exit_code_) throw ExitError("aplay", exit_code_);
  }

  base::Clock& clock_;
  std::atomic<int64_t> play_ms_{1000};
  std::atomic<int> exit_code_{0};
  std::atomic<int> probes_{0}, renders_{0};
  std::mutex mu_;
  Probe probe_;
  std::optional<std::string> rendering_;
  std::vector<Call> calls_;
};

}  // namespace tavrel::audio
