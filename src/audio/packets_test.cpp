#include "audio/packets.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>

#include "audio/errors.h"

namespace tavrel::audio {
namespace {

PCM Sine(int rate, double hz, double seconds, int amplitude = 8000) {
  PCM pcm{rate, std::vector<int16_t>(size_t(rate * seconds))};
  for (size_t i = 0; i < pcm.samples.size(); ++i)
    pcm.samples[i] = int16_t(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return pcm;
}

TEST(PacketsTest, PcmaIsFiftyPacketsASecond) {
  const auto one = CameraPackets(Sine(22050, 440, 1.0), "pcma", 100);
  ASSERT_EQ(one.size(), 50u);
  for (const auto& p : one) EXPECT_EQ(p.size(), 160u);

  const auto odd = CameraPackets(PCM{8000, std::vector<int16_t>(8001, 1000)}, "pcma", 100);
  ASSERT_EQ(odd.size(), 51u);
  EXPECT_NE(odd.back()[0], 0xD5);
  EXPECT_EQ(std::count(odd.back().begin() + 1, odd.back().end(), 0xD5), 159);
}

TEST(PacketsTest, PcmaBytesFollowTheALawSegments) {
  // A peak of 29490 at volume 100 leaves every sample as it is.
  const auto p = CameraPackets(PCM{8000, {29490, 1000, -1000, 16, 0, -1}}, "pcma", 100);
  ASSERT_EQ(p.size(), 1u);
  const base::Bytes want = {
      0xA9,  // 29490: segment 7, mantissa 12: 0x7C ^ 0xD5
      0xFA,  // 1000: segment 2, mantissa 15: 0x2F ^ 0xD5
      0x7A,  // -1000: sign set: 0xAF ^ 0xD5
      0xD4,  // 16: segment 0, mantissa 1
      0xD5,  // 0
      0x55,  // -1: sign only
  };
  EXPECT_EQ(base::Bytes(p[0].begin(), p[0].begin() + 6), want);
}

TEST(PacketsTest, OpusDecodesBackToTheToneWithItsTailFlushed) {
  int err = 0;
  OpusEncoder* probe = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(probe, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(probe);

  const auto packets = CameraPackets(Sine(22050, 1000, 1.0), "opus", 100);
  EXPECT_EQ(packets.size(), size_t((48000 + lookahead + 960 + 959) / 960));
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<int16_t> out;
  int16_t frame[5760];
  for (const auto& p : packets) {
    ASSERT_LE(p.size(), 1500u);
    const int n = opus_decode(dec, p.data(), int(p.size()), frame, 5760, 0);
    ASSERT_EQ(n, 960);
    out.insert(out.end(), frame, frame + n);
  }
  opus_decoder_destroy(dec);
  // The middle half second: a 1 kHz tone near 90 % of full scale.
  int crossings = 0, peak = 0;
  for (size_t i = 12000; i < 36000; ++i) {
    crossings += (out[i - 1] < 0) != (out[i] < 0);
    peak = std::max(peak, std::abs(int{out[i]}));
  }
  EXPECT_NEAR(crossings / 0.5 / 2, 1000, 10);
  EXPECT_NEAR(peak, 29490, 3000);
}

TEST(PacketsTest, UnknownCodecIsRefused) {
  try {
    CameraPackets(PCM{8000, {1}}, "pcmu", 100);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrUnknownCodec));
  }
}

}  // namespace
}  // namespace tavrel::audio
