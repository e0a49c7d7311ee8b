#include "audio/pcm.h"

#include <gtest/gtest.h>

namespace tavrel::audio {
namespace {

TEST(PcmTest, TrimSilenceKeepsAMarginAroundTheSound) {
  PCM pcm{22050, std::vector<int16_t>(5000, 10)};
  pcm.samples[2000] = 64;
  pcm.samples[3000] = -64;
  const auto t = TrimSilence(pcm);
  ASSERT_EQ(t.samples.size(), size_t(3001 + 660 - (2000 - 660)));
  EXPECT_EQ(t.samples[660], 64);
  EXPECT_EQ(t.rate, 22050);

  PCM edges{8000, std::vector<int16_t>(1000, 0)};
  edges.samples[10] = 100;
  edges.samples[990] = 100;
  EXPECT_EQ(TrimSilence(edges).samples.size(), 1000u);  // never before the start or past the end

  const PCM quiet{8000, std::vector<int16_t>(700, 63)};
  EXPECT_EQ(TrimSilence(quiet).samples, quiet.samples);
}

TEST(PcmTest, ResampleAveragesDownAndInterpolatesUp) {
  std::vector<int16_t> ramp(22050);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(i % 1000);
  struct Case {
    const char* name;
    PCM in;
    int to;
    std::vector<int16_t> head;  // the first output samples
    size_t size;
  };
  const Case cases[] = {
      {"same rate copies", {8000, {1, 2, 3}}, 8000, {1, 2, 3}, 3},
      {"no rate copies", {0, {1, 2, 3}}, 8000, {1, 2, 3}, 3},
      {"22050 to 8000 takes the mean of 2 or 3", {22050, ramp}, 8000, {0, 3, 6, 9}, 8000},
      {"the mean rounds toward zero", {16000, {-1, -2, 5, 6}}, 8000, {-1, 5}, 2},
      {"up-sampling interpolates, halves away from zero", {8000, {0, 1, 0, -1}}, 16000, {0, 1, 1, 1, 0, -1, -1, -1}, 8},
      {"a count that does not divide", {22050, std::vector<int16_t>(22051, 7)}, 8000, {7, 7}, 8000},
  };
  for (const auto& c : cases) {
    const auto out = Resample(c.in, c.to);
    ASSERT_EQ(out.size(), c.size) << c.name;
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + long(c.head.size())), c.head) << c.name;
  }
}

TEST(PcmTest, GainToReachesTheSamePeakWhateverTheLevel) {
  std::vector<int16_t> silence(10, 0);
  GainTo(silence, 100);
  EXPECT_EQ(silence, std::vector<int16_t>(10, 0));

  std::vector<int16_t> quiet = {100, -50}, loud = {20000, -10000};
  GainTo(quiet, 100);
  GainTo(loud, 100);
  EXPECT_EQ(quiet, (std::vector<int16_t>{29490, -14745}));  // 0.9 × 32767 = 29490.3
  EXPECT_EQ(loud, quiet);

  std::vector<int16_t> half = {1000}, over = {1000}, under = {-1000};
  GainTo(half, 50);
  GainTo(over, 250);   // clamped to 100
  GainTo(under, -5);   // clamped to 0
  EXPECT_EQ(half[0], 14745);
  EXPECT_EQ(over[0], 29490);
  EXPECT_EQ(under[0], 0);
}

}  // namespace
}  // namespace tavrel::audio
