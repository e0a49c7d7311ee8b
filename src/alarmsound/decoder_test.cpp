#include "alarmsound/decoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

namespace tavrel::alarmsound {
namespace {

std::vector<int16_t> Decode(Decoder& d, std::vector<uint8_t> payload) {
  std::vector<int16_t> out = {7};  // decoders append
  EXPECT_TRUE(d.Decode(payload, out));
  out.erase(out.begin());
  return out;
}

TEST(DecoderTest, LinearByteOrderAndChannelMeans) {
  struct Case {
    const char* name;
    int channels;
    std::vector<uint8_t> payload;
    std::vector<int16_t> want;
  };
  const Case cases[] = {
      {"L16", 1, {0x01, 0x02, 0xFF, 0xFE}, {0x0102, -2}},
      {"pcm", 1, {0x80, 0x00}, {-32768}},
      {"PCML", 1, {0x01, 0x02, 0xFE, 0xFF}, {0x0201, -2}},
      {"L16", 0, {0x00, 0x05}, {5}},  // 0 channels: one
      // Stereo: 3 and -4 mean 0 (truncation toward zero); a trailing
      // partial frame of 2 bytes is ignored.
      {"L16", 2, {0x00, 0x03, 0xFF, 0xFC, 0x7F, 0xFF, 0x7F, 0xFF, 0x12, 0x34}, {0, 32767}},
      {"L16", 9, std::vector<uint8_t>(18 * 2, 0x01), {0x0101, 0x0101}},
      {"L16", 3, {0x00}, {}},
      // G.711 by the ITU tables: A-law 0xD5 and mu-law 0xFF are silence.
      {"PCMA", 1, {0xD5, 0x55, 0x2A}, {8, -8, -32256}},
      {"pcmu", 1, {0xFF, 0x7F, 0x00}, {0, 0, -32124}},
      {"PCMU", 2, {0x00, 0x80, 0x7F}, {0}},  // -32124 and 32124 mean 0; the odd byte is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.channels));
    auto dec = NewDecoder(c.name, 8000, c.channels);
    EXPECT_EQ(Decode(*dec, c.payload), c.want);
  }
}

TEST(DecoderTest, ClockRatesAreReportedAndZeroMeans8000) {
  struct Case {
    int64_t given, want;
  };
  for (const Case& c : {Case{0, 8000}, Case{-5, 8000}, Case{1, 1}, Case{16000, 16000}, Case{4'000'000'000, 4'000'000'000}})
    EXPECT_EQ(NewDecoder("L16", c.given, 1)->SampleRate(), c.want) << c.given;
  EXPECT_EQ(NewDecoder("OPUS", 48000, 2)->SampleRate(), 16000);
}

TEST(DecoderTest, UnknownCodecsNameTheCallersSpelling) {
  for (const char* name : {"G722", "MPEG4-GENERIC", "mpeg4-generic", "", "Opus2", "ELD"}) {
    SCOPED_TRACE(name);
    try {
      NewDecoder(name, 8000, 1);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrUnsupportedCodec));
      EXPECT_EQ(std::string(e.what()), std::string("alarmsound: unsupported audio codec: ") + name);
    }
  }
}

TEST(DecoderTest, OpusPacketsDecodeAt16kAndBadOnesAppendNothing) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<int16_t> pcm(960);  // 20 ms at 48 kHz
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 3100 * double(i) / 48000));
  std::vector<uint8_t> packet(1500);
  const int n = opus_encode(enc, pcm.data(), 960, packet.data(), int(packet.size()));
  opus_encoder_destroy(enc);
  ASSERT_GT(n, 0);
  packet.resize(n);

  auto dec = NewDecoder("opus", 48000, 2);
  EXPECT_EQ(Decode(*dec, packet).size(), 320u);  // 20 ms at 16 kHz
  EXPECT_TRUE(Decode(*dec, {}).empty());

  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  // Code 3 with a frame count of 0, and a code-3 header whose frames do not
  // fit: both refused by the Opus parser.
  for (const Case& c : {Case{"zero frames", {0x03, 0x00}}, Case{"truncated", {0x0B, 0x85, 0xFF}}}) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> out = {1, 2};
    EXPECT_FALSE(dec->Decode(c.payload, out));
    EXPECT_EQ(out.size(), 2u);
  }
}

}  // namespace
}  // namespace tavrel::alarmsound
