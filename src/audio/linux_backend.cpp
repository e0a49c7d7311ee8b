#include "audio/linux_backend.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "audio/errors.h"
#include "audio/temp_wav.h"
#include "base/text.h"
#include "base/process.h"

namespace tavrel::audio {
namespace {

constexpr size_t kMaxOutputs = 64;
constexpr size_t kMaxListing = 256 * 1024;  // aplay -L and --voices are a few KiB
constexpr size_t kMaxChildOutput = 64 * 1024;
// A run without any deadline of its own still ends.
constexpr base::Millis kLongest{120'000};

bool Executable(const std::filesystem::path& p) { return access(p.c_str(), X_OK) == 0; }

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

base::ProcessResult Run(const base::Deadline& ctx, const std::vector<std::string>& argv, const std::string& input,
                        size_t max_out) {
  const base::Bytes bytes(input.begin(), input.end());
  return base::RunProcess(argv, {.input = &bytes, .limit = ctx.Left(kLongest), .stop = ctx.stop(), .max_out = max_out});
}

void Check(const base::ProcessResult& r, const std::string& program) {
  if (r.exit_code != 0) throw ExitError(program, r.exit_code);
}

}  // namespace

std::vector<Output> ParseAplayList(std::string_view text) {
  std::vector<Output> outputs;
  for (const auto line : Lines(text)) {
    if (line.empty()) continue;
    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (!indented) {
      if (outputs.size() == kMaxOutputs) break;
      const std::string id(base::Trim(line));
      outputs.push_back({id, id, id == "default"});
    } else if (!outputs.empty() && outputs.back().name == outputs.back().id) {
      const auto name = base::Trim(line);
      if (!name.empty()) outputs.back().name = std::string(name);
    }
  }
  return outputs;
}

std::string EspeakVoiceLines(std::string_view text) {
  struct Row {
    int priority;
    std::string lang, voice;
  };
  std::vector<Row> rows;
  for (const auto line : Lines(text)) {
    std::istringstream in{std::string(line)};
    int priority = 0;
    std::string language;
    if (!(in >> priority >> language)) continue;  // the header line, garbage
    rows.push_back({priority, language.substr(0, language.find('-')), language});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.priority < b.priority; });
  std::string lines;
  for (const auto& r : rows) lines += r.lang + "|" + r.voice + "\n";
  return lines;
}

LinuxBackend::LinuxBackend(LinuxBackendOptions options) : opt_(std::move(options)) {}

bool LinuxBackend::SoundDevice() const {
  std::ifstream cards(opt_.cards);
  std::string line;
  while (std::getline(cards, line)) {
    const auto t = base::Trim(line);
    if (!t.empty() && t.front() >= '0' && t.front() <= '9') return true;
  }
  std::vector<std::filesystem::path> configs = {"/etc/asound.conf"};
  if (const char* home = std::getenv("HOME"); home && *home) configs.push_back(std::filesystem::path(home) / ".asoundrc");
  std::error_code ec;
  return std::any_of(configs.begin(), configs.end(), [&](const auto& p) { return std::filesystem::is_regular_file(p, ec); });
}

Probe LinuxBackend::GetProbe(const base::Deadline& ctx) {
  Probe probe;
  if (!Executable(opt_.espeak) || !Executable(opt_.aplay) || !SoundDevice()) return probe;
  probe.available = true;
  try {
    const auto r = Run(ctx, {opt_.aplay.string(), "-L"}, "", kMaxListing);
    if (r.exit_code == 0) probe.outputs = ParseAplayList(std::string_view(reinterpret_cast<const char*>(r.out.data()), r.out.size()));
  } catch (const std::exception&) {
    // No outputs listed: the default output still plays.
  }
  try {
    const auto r = Run(ctx, {opt_.espeak.string(), "--voices"}, "", kMaxListing);
    if (r.exit_code == 0)
      probe.voices = ParseVoiceLines(EspeakVoiceLines(std::string_view(reinterpret_cast<const char*>(r.out.data()), r.out.size())));
  } catch (const std::exception&) {
    // No voices listed: the engine's default voice speaks.
  }
  return probe;
}

void LinuxBackend::PlayWAV(const base::Deadline& ctx, const std::filesystem::path& file, const std::string& output) {
  std::vector<std::string> argv = {opt_.aplay.string(), "-q"};
  if (!output.empty()) argv.insert(argv.end(), {"-D", output});
  argv.push_back(file.string());
  Check(Run(ctx, argv, "", kMaxChildOutput), "aplay");
}

void LinuxBackend::Render(const base::Deadline& ctx, const std::string& text, const std::string& voice, int amplitude,
                          const std::filesystem::path& file) {
  // The text goes on standard input: as an argument a leading "-" would
  // read as an option.
  std::vector<std::string> argv = {opt_.espeak.string(), "-b", "1", "-a", std::to_string(amplitude), "-w", file.string()};
  if (!voice.empty()) argv.insert(argv.end(), {"-v", voice});
  argv.push_back("--stdin");
  Check(Run(ctx, argv, text, kMaxChildOutput), "espeak-ng");
}

void LinuxBackend::Synthesize(const base::Deadline& ctx, const std::string& text, const std::string& voice,
                              const std::filesystem::path& file) {
  Render(ctx, text, voice, 100, file);
}

void LinuxBackend::Speak(const base::Deadline& ctx, const std::string& text, const std::string& voice, int volume,
                         const std::string& output) {
  TempWav wav(opt_.dir);
  // espeak-ng's amplitude 100 is its normal level: volume 100 speaks at it.
  Render(ctx, text, voice, std::clamp(volume, 0, 100), wav.path());
  PlayWAV(ctx, wav.path(), output);
}

}  // namespace tavrel::audio
