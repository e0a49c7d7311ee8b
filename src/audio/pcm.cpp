#include "audio/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavrel::audio {
namespace {

// Below this a sample is taken for background hiss of the speech engine.
constexpr int kSoundLevel = 64;
// 30 ms at 22050 Hz kept on each side so words do not start clipped.
constexpr size_t kTrimMargin = 660;

}  // namespace

PCM TrimSilence(const PCM& pcm) {
  const auto& s = pcm.samples;
  auto loud = [](int16_t v) { return std::abs(int{v}) >= kSoundLevel; };
  const auto first = std::find_if(s.begin(), s.end(), loud);
  if (first == s.end()) return pcm;
  const auto last = std::find_if(s.rbegin(), s.rend(), loud);
  const size_t from = size_t(first - s.begin());
  const size_t to = size_t(s.rend() - last);  // one past the last loud sample
  const size_t begin = from > kTrimMargin ? from - kTrimMargin : 0;
  const size_t end = std::min(s.size(), to + kTrimMargin);
  return PCM{pcm.rate, std::vector<int16_t>(s.begin() + long(begin), s.begin() + long(end))};
}

std::vector<int16_t> Resample(const PCM& pcm, int to) {
  const auto& in = pcm.samples;
  if (pcm.rate == to || pcm.rate <= 0 || to <= 0) return in;
  const size_t n = size_t(uint64_t(in.size()) * uint64_t(to) / uint64_t(pcm.rate));
  std::vector<int16_t> out(n);
  const double step = double(pcm.rate) / double(to);
  for (size_t i = 0; i < n; ++i) {
    const double p = double(i) * step;
    const size_t base = size_t(std::floor(p));
    if (step > 1) {
      const size_t end = std::min(in.size(), std::max(size_t(std::floor(p + step)), base + 1));
      int64_t sum = 0;
      for (size_t k = base; k < end; ++k) sum += in[k];
      const int64_t count = int64_t(end - base);
      out[i] = count > 0 ? int16_t(sum / count) : 0;
    } else {
      const double a = in[base];
      const double b = base + 1 < in.size() ? in[base + 1] : in.back();
      out[i] = int16_t(std::lround(a + (b - a) * (p - double(base))));
    }
  }
  return out;
}

void GainTo(std::vector<int16_t>& samples, int volume) {
  int peak = 0;
  for (int16_t v : samples) peak = std::max(peak, std::abs(int{v}));
  if (peak == 0) return;
  const double factor = 0.9 * std::clamp(volume, 0, 100) / 100.0 * 32767.0 / peak;
  for (auto& v : samples) v = int16_t(std::clamp<long>(std::lround(v * factor), -32768, 32767));
}

}  // namespace tavrel::audio
