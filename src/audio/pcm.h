// PCM sound in memory (16-bit, one channel) and the sample-level steps the
// sound paths share: silence trimming, resampling and gain. Pure functions;
// nothing here fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tavrel::audio {

struct PCM {
  int rate = 0;  // samples per second
  std::vector<int16_t> samples;

  std::chrono::milliseconds Duration() const {
    return rate > 0 ? std::chrono::milliseconds(int64_t(samples.size()) * 1000 / rate) : std::chrono::milliseconds(0);
  }
};

// From 660 samples (30 ms at 22050 Hz) before the first sample of 64 or more
// in magnitude to 660 after the last; the whole input when all is quiet.
PCM TrimSilence(const PCM& pcm);

// The samples at `to` per second: averages of the covered input samples
// when going down, linear interpolation when going up; a copy when the
// rate is already `to` or not positive.
std::vector<int16_t> Resample(const PCM& pcm, int to);

// Scales the samples in place so their peak is 90 % of full scale times
// volume/100 (volume clamped to 0..100); silence stays silent.
void GainTo(std::vector<int16_t>& samples, int volume);

}  // namespace tavrel::audio
