#include "audio/tones.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/errors.h"
#include "audio/wav.h"

namespace tavrel::audio {
namespace {

struct Partial {
  double ratio, amp;
};
struct Note {
  double freq, start, length, decay;  // Hz, s, s, s (0: no decay)
};
struct Tone {
  std::string_view name;
  std::vector<Note> notes;
  std::vector<Partial> partials;
};

const std::vector<Tone>& Table() {
  static const std::vector<Tone> kTones = {
      {"chime", {{1318.51, 0, 0.9, 0.35}, {1046.5, 0.35, 1.0, 0.4}}, {{1, 1}, {2.76, 0.25}, {5.4, 0.08}}},
      {"doorbell", {{659.25, 0, 1.2, 0.5}, {523.25, 0.6, 1.4, 0.6}}, {{1, 1}, {2, 0.3}, {3, 0.1}}},
      {"alarm",
       {{880, 0, 0.25, 0}, {659.25, 0.25, 0.25, 0}, {880, 0.5, 0.25, 0}, {659.25, 0.75, 0.25, 0}, {880, 1.0, 0.25, 0},
        {659.25, 1.25, 0.25, 0}},
       {{1, 1}, {3, 1.0 / 3}, {5, 0.2}}},
      {"beep", {{1000, 0, 0.15, 0}, {1000, 0.25, 0.15, 0}}, {{1, 1}}},
  };
  return kTones;
}

// A 6 ms linear fade at both ends of each note keeps it from clicking.
constexpr double kFade = 0.006;

}  // namespace

base::Bytes ToneWAV(std::string_view name, int volume) {
  const auto& table = Table();
  const auto tone = std::find_if(table.begin(), table.end(), [&](const Tone& t) { return t.name == name; });
  if (tone == table.end()) throw Error(kErrUnknownTone);
  double end = 0;
  for (const auto& n : tone->notes) end = std::max(end, n.start + n.length);
  std::vector<double> buf(size_t(std::ceil(kToneRate * end)), 0.0);
  for (const auto& n : tone->notes) {
    const size_t count = size_t(kToneRate * n.length), offset = size_t(kToneRate * n.start);
    for (size_t i = 0; i < count && offset + i < buf.size(); ++i) {
      const double t = double(i) / kToneRate;
      double envelope = n.decay > 0 ? std::exp(-t / n.decay) : 1.0;
      envelope *= std::min({1.0, t / kFade, (n.length - t) / kFade});
      double value = 0;
      for (const auto& p : tone->partials) value += p.amp * std::sin(2 * std::numbers::pi * n.freq * p.ratio * t);
      buf[offset + i] += value * envelope;
    }
  }
  double peak = 0;
  for (double v : buf) peak = std::max(peak, std::abs(v));
  const double scale = peak > 0 ? 0.85 * std::clamp(volume, 0, 100) / 100.0 / peak : 0.0;
  PCM pcm{kToneRate, std::vector<int16_t>(buf.size())};
  for (size_t i = 0; i < buf.size(); ++i) pcm.samples[i] = int16_t(std::lround(buf[i] * scale * 32767));
  return WAV(pcm);
}

PCM TonePCM(std::string_view name) { return ReadWAV(ToneWAV(name, 100)); }

}  // namespace tavrel::audio
