#include "alarmsound/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "alarmsound/detector.h"

namespace tavrel::alarmsound {

std::vector<double> Alarm::Samples() const {
  const double freq = freq_hz == 0 ? 3100 : freq_hz;
  const double level = level_dbfs == 0 ? -20 : level_dbfs;
  const int n_cycles = cycles == 0 ? 3 : cycles;
  const double k = scale == 0 ? 1 : scale;
  const bool co = kind == kCo;
  const int beeps = co ? 4 : 3;
  const double on = (co ? 0.1 : 0.5) * k;
  const double pause = (co ? (long_pause ? 60.0 : 5.0) : 1.5) * k;
  const double cycle = beeps * on + (beeps - 1) * on + pause;

  std::vector<double> out(size_t((n_cycles * cycle + lead_seconds) * double(sample_rate)) + 1, 0.0);
  const double amp = 32767 * std::pow(10, level / 20);
  for (int i = 0; i < n_cycles; ++i)
    for (int j = 0; j < beeps; ++j) Tone(out, sample_rate, true, i * cycle + lead_seconds + 2 * on * j, on, freq, amp);
  return with_echo ? Echo(out, sample_rate) : out;
}

void Tone(std::vector<double>& out, int64_t rate, bool harmonics, double start_s, double duration_s, double freq_hz,
          double amplitude) {
  const auto r = double(rate);
  const auto n = int64_t(duration_s * r);
  const auto first = int64_t(start_s * r);
  const double ramp = rate / 200 < 2 ? 1.0 : double(rate / 200);  // 5 ms
  for (int64_t k = 0; k < n; ++k) {
    const int64_t i = first + k;
    if (i < 0 || i >= int64_t(out.size())) continue;
    const double env = std::min({1.0, double(k + 1) / ramp, double(n - k) / ramp});
    double wave = std::sin(2 * std::numbers::pi * freq_hz * double(i) / r);
    // Odd harmonics up to 0.45 of the rate: square-like, as a piezo sounds.
    for (int h = 3; harmonics && h * freq_hz < 0.45 * r; h += 2)
      wave += std::sin(2 * std::numbers::pi * freq_hz * h * double(i) / r) / h;
    out[i] += wave * env * amplitude;
  }
}

std::vector<double> Echo(std::span<const double> in, int64_t rate) {
  struct Reflection {
    double ms, gain;
  };
  // A small room: early reflections fading over 0.2 s.
  static constexpr Reflection kRoom[] = {{15, 0.5}, {37, 0.35}, {71, 0.25}, {120, 0.15}, {190, 0.08}};
  std::vector<double> out(in.begin(), in.end());
  for (const Reflection& e : kRoom) {
    const auto d = size_t(double(rate) * e.ms / 1000);
    for (size_t i = d; i < out.size(); ++i) out[i] += in[i - d] * e.gain;
  }
  return out;
}

void Mix(std::vector<int16_t>& dst, std::span<const double> src, int64_t offset, double gain_db) {
  const double g = std::pow(10, gain_db / 20);
  for (size_t i = 0; i < src.size(); ++i) {
    const int64_t at = offset + int64_t(i);
    if (at < 0 || at >= int64_t(dst.size())) continue;
    const double v = dst[at] + src[i] * g;
    dst[at] = v >= 32767 ? int16_t(32767) : v <= -32768 ? int16_t(-32768) : int16_t(std::lround(v));
  }
}

}  // namespace tavrel::alarmsound
