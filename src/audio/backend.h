// What a machine offers for sound, and the backend that makes it: the
// player (player.h) reaches the machine only through this interface.
//
// Every operation is bounded by its Deadline (stop token and time limit):
// a child program still running when it passes is killed and the call
// throws. Calls may come from any thread; a backend keeps no state that
// needs a lock.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/json_fwd.h"

namespace tavrel::audio {

// One sound output of the machine; JSON keys "id", "name", "default".
struct Output {
  std::string id, name;
  bool is_default = false;
};
json::Json ToJson(const Output& o);

struct Probe {
  bool available = false;  // sound can be made at all
  std::vector<Output> outputs;
  std::map<std::string, std::string> voices;  // language ("en", "vi") to voice name

  bool HasOutput(const std::string& id) const;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Plays the WAV file to its end on the output (empty: the default one).
  virtual void PlayWAV(const base::Deadline& ctx, const std::filesystem::path& file, const std::string& output) = 0;
  // What the machine offers; never throws (a failing step gives less).
  virtual Probe GetProbe(const base::Deadline& ctx) = 0;
  // Speaks the text aloud with the voice (empty: the engine's default) at
  // volume 0..100 on the output.
  virtual void Speak(const base::Deadline& ctx, const std::string& text, const std::string& voice, int volume,
                     const std::string& output) = 0;
};

// A backend that can also render speech into a 16-bit mono WAV file.
class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  virtual void Synthesize(const base::Deadline& ctx, const std::string& text, const std::string& voice,
                          const std::filesystem::path& file) = 0;
};

// Voice lines "language|voice name": trimmed, cut at the first "|"; the
// language lower-cased must be "vi" or "en" and the name not empty; the
// first line of a language wins. Anything else is skipped.
std::map<std::string, std::string> ParseVoiceLines(std::string_view text);

}  // namespace tavrel::audio
