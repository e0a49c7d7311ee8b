#include "audio/tones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/errors.h"
#include "audio/wav.h"

namespace tavrel::audio {
namespace {

int Peak(const PCM& pcm) {
  int peak = 0;
  for (int16_t s : pcm.samples) peak = std::max(peak, std::abs(int{s}));
  return peak;
}

TEST(TonesTest, LengthsAndPeaks) {
  const std::pair<std::string_view, size_t> lengths[] = {
      {"beep", 8820}, {"chime", 29768}, {"doorbell", 44100}, {"alarm", 33075}};
  for (const auto& [tone, samples] : lengths) {
    const auto wav = ToneWAV(tone, 100);
    EXPECT_EQ(wav.size(), 44 + 2 * samples) << tone;
    const auto pcm = ReadWAV(wav);
    EXPECT_EQ(pcm.rate, kToneRate);
    EXPECT_EQ(Peak(pcm), 27852) << tone;  // round(0.85 × 32767)
    EXPECT_EQ(Peak(ReadWAV(ToneWAV(tone, 70))), 19496) << tone;  // 0.595 × 32767 = 19496.4
    EXPECT_EQ(Peak(ReadWAV(ToneWAV(tone, 0))), 0) << tone;
    EXPECT_EQ(TonePCM(tone).samples, pcm.samples) << tone;
  }
  EXPECT_EQ(ToneWAV("beep", 100).size(), 17684u);
  EXPECT_EQ(ToneWAV("beep", 250), ToneWAV("beep", 100));  // volume clamped
}

TEST(TonesTest, BeepIsTwoShortThousandHertzNotes) {
  const auto pcm = TonePCM("beep");
  // 0.15 s of sound, 0.1 s of silence, 0.15 s of sound.
  EXPECT_EQ(pcm.samples[3400], 0);
  EXPECT_EQ(pcm.samples[5400], 0);
  int crossings = 0;
  for (size_t i = 200; i < 3200; ++i) crossings += (pcm.samples[i - 1] < 0) != (pcm.samples[i] < 0);
  EXPECT_NEAR(crossings / (3000.0 / kToneRate) / 2, 1000, 10);
}

TEST(TonesTest, UnknownToneIsRefused) {
  for (const char* name : {"", "Beep", "siren", "../beep"}) {
    try {
      ToneWAV(name, 50);
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrUnknownTone)) << name;
    }
  }
}

}  // namespace
}  // namespace tavrel::audio
