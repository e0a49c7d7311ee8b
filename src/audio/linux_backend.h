// The Linux sound backend: espeak-ng renders speech into a WAV file and
// ALSA's aplay plays WAV files. No shell is involved: both programs are run
// by absolute path through the process runner, the text reaches espeak-ng
// on standard input only, and voices and outputs are single argument
// elements (the player passes only names the probe listed). Spoken texts
// are never logged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "audio/backend.h"

namespace tavrel::audio {

struct LinuxBackendOptions {
  std::filesystem::path espeak = "/usr/bin/espeak-ng";
  std::filesystem::path aplay = "/usr/bin/aplay";
  // Lists the sound cards; a line starting with a card number counts.
  std::filesystem::path cards = "/proc/asound/cards";
  // Folder of the speech temporaries of Speak (0700, made when missing).
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tavrel-audio";
};

class LinuxBackend final : public Backend, public Synthesizer {
 public:
  explicit LinuxBackend(LinuxBackendOptions options = {});

  // Plays with "aplay -q [-D output] file"; ExitError when it fails.
  void PlayWAV(const base::Deadline& ctx, const std::filesystem::path& file, const std::string& output) override;
  // Available when both programs are there and the machine has a sound
  // card or an ALSA configuration (/etc/asound.conf, ~/.asoundrc); the
  // outputs of "aplay -L", the voices of "espeak-ng --voices".
  Probe GetProbe(const base::Deadline& ctx) override;
  // Renders into a temporary WAV at the volume, then plays it.
  void Speak(const base::Deadline& ctx, const std::string& text, const std::string& voice, int volume,
             const std::string& output) override;
  void Synthesize(const base::Deadline& ctx, const std::string& text, const std::string& voice,
                  const std::filesystem::path& file) override;

 private:
  void Render(const base::Deadline& ctx, const std::string& text, const std::string& voice, int amplitude,
              const std::filesystem::path& file);
  bool SoundDevice() const;

  LinuxBackendOptions opt_;
};

// The outputs listed by "aplay -L": a name at the start of a line, its
// first indented line as the name shown; at most 64.
std::vector<Output> ParseAplayList(std::string_view text);
// "espeak-ng --voices" as voice lines for ParseVoiceLines: the language
// column's first part and the language column as the voice, in priority
// order.
std::string EspeakVoiceLines(std::string_view text);

}  // namespace tavrel::audio
