#include "audio/wav.h"

#include <gtest/gtest.h>

#include "audio/errors.h"

namespace tavrel::audio {
namespace {

// A RIFF/WAVE file from chunks given as (id, body).
base::Bytes Riff(std::initializer_list<std::pair<std::string, base::Bytes>> chunks) {
  base::Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& [id, body] : chunks) {
    b.insert(b.end(), id.begin(), id.end());
    const uint32_t n = uint32_t(body.size());
    b.insert(b.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    b.insert(b.end(), body.begin(), body.end());
    if (n & 1) b.push_back(0);
  }
  return b;
}

base::Bytes Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, size_t size = 16) {
  base::Bytes f(size, 0);
  auto put16 = [&](size_t at, uint16_t v) { f[at] = uint8_t(v), f[at + 1] = uint8_t(v >> 8); };
  put16(0, format);
  put16(2, channels);
  put16(4, uint16_t(rate));
  put16(6, uint16_t(rate >> 16));
  put16(14, bits);
  return f;
}

base::Bytes Le16(std::initializer_list<int16_t> samples) {
  base::Bytes b;
  for (int16_t s : samples) b.insert(b.end(), {uint8_t(s), uint8_t(uint16_t(s) >> 8)});
  return b;
}

TEST(WavTest, WritesTheHeaderAndReadsItBack) {
  const PCM pcm{22050, {0, 1, -1, 32767, -32768}};
  const auto b = WAV(pcm);
  ASSERT_EQ(b.size(), 44u + 10u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 16), std::string("RIFF\x2e\0\0\0WAVEfmt ", 16));
  EXPECT_EQ(b[24] | b[25] << 8 | b[26] << 16, 22050);
  EXPECT_EQ(b[28] | b[29] << 8 | b[30] << 16, 44100);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(b[40], 10);
  const auto back = ReadWAV(b);
  EXPECT_EQ(back.rate, 22050);
  EXPECT_EQ(back.samples, pcm.samples);
}

TEST(WavTest, MixesChannelsAndSkipsOtherChunks) {
  struct Case {
    const char* name;
    base::Bytes file;
    std::vector<int16_t> want;
  };
  const base::Bytes ext = [] {
    auto f = Fmt(0xFFFE, 1, 8000, 16, 40);
    f[24] = 1;  // the sub-format's first two bytes: PCM
    return f;
  }();
  const Case cases[] = {
      {"stereo is the mean, toward zero", Riff({{"fmt ", Fmt(1, 2, 8000, 16)}, {"data", Le16({100, 201, -3, 0})}}),
       {150, -1}},
      {"odd chunk skipped with its pad",
       Riff({{"LIST", base::Bytes{1, 2, 3}}, {"fmt ", Fmt(1, 1, 8000, 16)}, {"data", Le16({7, 8})}}), {7, 8}},
      {"extensible holding PCM", Riff({{"fmt ", ext}, {"data", Le16({5})}}), {5}},
      {"a later data chunk wins",
       Riff({{"fmt ", Fmt(1, 1, 8000, 16)}, {"data", Le16({1})}, {"data", Le16({2, 3})}}), {2, 3}},
      {"a half frame is dropped", Riff({{"fmt ", Fmt(1, 2, 8000, 16)}, {"data", Le16({4, 4, 9})}}), {4}},
  };
  for (const auto& c : cases) {
    const auto pcm = ParseWAV(c.file);
    ASSERT_TRUE(pcm) << c.name;
    EXPECT_EQ(pcm->samples, c.want) << c.name;
  }
}

TEST(WavTest, RefusesWhatIsNotSixteenBitPcm) {
  auto truncated = Riff({{"fmt ", Fmt(1, 1, 8000, 16)}, {"data", Le16({1, 2, 3, 4})}});
  // The data chunk claims more than is there: cut to what remains, still read.
  truncated[40] = 0xff;
  ASSERT_TRUE(ParseWAV(truncated));
  EXPECT_EQ(ParseWAV(truncated)->samples.size(), 4u);

  const std::pair<const char*, base::Bytes> bad[] = {
      {"empty", {}},
      {"not RIFF", base::Bytes(44, 'x')},
      {"8-bit", Riff({{"fmt ", Fmt(1, 1, 8000, 8)}, {"data", {1, 2}}})},
      {"24-bit", Riff({{"fmt ", Fmt(1, 1, 8000, 24)}, {"data", {1, 2, 3}}})},
      {"float", Riff({{"fmt ", Fmt(3, 1, 8000, 32)}, {"data", {1, 2, 3, 4}}})},
      {"extensible float", Riff({{"fmt ", [] { auto f = Fmt(0xFFFE, 1, 8000, 16, 40); f[24] = 3; return f; }()}, {"data", Le16({1})}})},
      {"no data chunk", Riff({{"fmt ", Fmt(1, 1, 8000, 16)}})},
      {"no fmt chunk", Riff({{"data", Le16({1})}})},
      {"fmt under 16 bytes", Riff({{"fmt ", Fmt(1, 1, 8000, 16, 14)}, {"data", Le16({1})}})},
      {"no channels", Riff({{"fmt ", Fmt(1, 0, 8000, 16)}, {"data", Le16({1})}})},
      {"9 channels", Riff({{"fmt ", Fmt(1, 9, 8000, 16)}, {"data", Le16({1})}})},
      {"rate too low", Riff({{"fmt ", Fmt(1, 1, 3999, 16)}, {"data", Le16({1})}})},
      {"rate too high", Riff({{"fmt ", Fmt(1, 1, 192001, 16)}, {"data", Le16({1})}})},
  };
  for (const auto& [name, bytes] : bad) {
    EXPECT_FALSE(ParseWAV(bytes)) << name;
    try {
      ReadWAV(bytes);
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrNotWav)) << name;
    }
  }
}

}  // namespace
}  // namespace tavrel::audio
