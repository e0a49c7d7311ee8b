#include "live/mosaic_flv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tavrel::live {
namespace {

using Bytes = std::vector<uint8_t>;

struct Unit {
  int64_t index;
  bool key;
  Bytes data;
};

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// ffmpeg's own output: 15 pictures of 320x180 at 15 per second, libx264.
Bytes RealOutput() { return ReadFile(std::string(TAVREL_LIVE_TESTDATA) + "/mosaic_320x180.flv"); }

struct Collect {
  std::vector<Unit> units;
  FlvUnitReader reader{15, [this](int64_t i, bool k, Bytes d) { units.push_back({i, k, std::move(d)}); }};
};

// NAL unit types of an Annex B unit with four-byte start codes.
std::vector<int> NalTypes(const Bytes& b) {
  std::vector<int> out;
  for (size_t i = 0; i + 4 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) out.push_back(b[i + 4] & 0x1f);
  }
  return out;
}

TEST(FlvUnitReaderTest, RealOutputBecomesAnnexBUnits) {
  const Bytes flv = RealOutput();
  ASSERT_GT(flv.size(), 1000u);
  Collect whole, bytewise;
  whole.reader.Feed(flv);
  whole.reader.Finish();
  for (uint8_t b : flv) bytewise.reader.Feed({&b, 1});
  ASSERT_EQ(whole.units.size(), 15u);
  ASSERT_EQ(bytewise.units.size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(whole.units[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(whole.units[i].key, i == 0);
    EXPECT_EQ(whole.units[i].data, bytewise.units[i].data);
    ASSERT_GE(whole.units[i].data.size(), 5u);
    EXPECT_EQ(Bytes(whole.units[i].data.begin(), whole.units[i].data.begin() + 4), (Bytes{0, 0, 0, 1}));
  }
  const auto types = NalTypes(whole.units[0].data);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);
  EXPECT_EQ(types.back(), 5);
  EXPECT_EQ(NalTypes(whole.units[1].data).back(), 1);
}

TEST(FlvUnitReaderTest, AUnitIsOutOnceItsTagIsIn) {
  const Bytes flv = RealOutput();
  // File header, the configuration tag and its trailer, then the first
  // picture tag: complete without its trailer or the next tag.
  size_t at = 13;
  at += 11 + (flv[at + 1] << 16 | flv[at + 2] << 8 | flv[at + 3]) + 4;
  const size_t end = at + 11 + (flv[at + 1] << 16 | flv[at + 2] << 8 | flv[at + 3]);
  Collect c;
  c.reader.Feed(std::span(flv).first(end - 1));
  EXPECT_EQ(c.units.size(), 0u);
  c.reader.Feed(std::span(flv).subspan(end - 1, 1));
  EXPECT_EQ(c.units.size(), 1u);
}

Bytes Header() { return {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0}; }

Bytes Tag(uint8_t type, uint32_t time_ms, const Bytes& body) {
  const auto n = static_cast<uint32_t>(body.size());
  Bytes t = {type,
             uint8_t(n >> 16),
             uint8_t(n >> 8),
             uint8_t(n),
             uint8_t(time_ms >> 16),
             uint8_t(time_ms >> 8),
             uint8_t(time_ms),
             uint8_t(time_ms >> 24),
             0,
             0,
             0};
  t.insert(t.end(), body.begin(), body.end());
  const uint32_t prev = n + 11;
  t.insert(t.end(), {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)});
  return t;
}

Bytes Config(int sps_count, int pps_count) {
  Bytes b = {0x17, 0, 0, 0, 0, 1, 0x4d, 0, 0x1f, 0xff, uint8_t(0xe0 | sps_count)};
  for (int i = 0; i < sps_count; ++i) b.insert(b.end(), {0, 2, 0x67, 0x4d});
  b.push_back(uint8_t(pps_count));
  for (int i = 0; i < pps_count; ++i) b.insert(b.end(), {0, 2, 0x68, 0xee});
  return b;
}

Bytes Picture(bool key, uint8_t nal_type, uint32_t len_field = 2) {
  Bytes b = {uint8_t(key ? 0x17 : 0x27), 1, 0, 0, 0};
  b.insert(b.end(), {uint8_t(len_field >> 24), uint8_t(len_field >> 16), uint8_t(len_field >> 8), uint8_t(len_field),
                     uint8_t(0x60 | nal_type), 0x88});
  return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FlvUnitReaderTest, SkipsWhatIsNotAPicture) {
  Collect c;
  c.reader.Feed(
      Join({Header(), Tag(18, 0, {2, 0, 1, 'x'}), Tag(8, 0, {0xaf, 1}), Tag(9, 0, Config(1, 1)), Tag(9, 0, {}),
            Tag(9, 0, Picture(true, 5)), Tag(9, 67, Picture(false, 1)), Tag(9, 67, {0x17, 2, 0, 0, 0})}));
  c.reader.Finish();
  ASSERT_EQ(c.units.size(), 2u);
  EXPECT_EQ(c.units[0].data, (Bytes{0, 0, 0, 1, 0x67, 0x4d, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_EQ(c.units[1].index, 1);  // 67 ms at 15 per second
}

TEST(FlvUnitReaderTest, RefusesBadStreams) {
  const Bytes cfg = Tag(9, 0, Config(1, 1));
  const Bytes real = RealOutput();
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"not FLV", Join({{'F', 'L', 'X', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0}})},
      {"picture before the parameter sets", Join({Header(), Tag(9, 0, Picture(true, 5))})},
      {"keyframe without IDR", Join({Header(), cfg, Tag(9, 0, Picture(true, 1))})},
      {"index that does not grow", Join({Header(), cfg, Tag(9, 0, Picture(true, 5)), Tag(9, 20, Picture(false, 1))})},
      {"NAL unit overruns its tag", Join({Header(), cfg, Tag(9, 0, Picture(true, 5, 3))})},
      {"NAL length of 2^32 - 1", Join({Header(), cfg, Tag(9, 0, Picture(true, 5, 0xffffffff))})},
      {"31 SPS announced, one there", Join({Header(), Tag(9, 0, Config(1, 1)) /* patched below */})},
      {"no PPS", Join({Header(), Tag(9, 0, Config(1, 0))})},
      {"tag of 2^24 - 1 bytes cut short", Join({Header(), {9, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x17, 1}})},
      {"not H.264", Join({Header(), Tag(9, 0, {0x12, 0, 0, 0, 0})})},
      {"real output cut in a tag", Bytes(real.begin(), real.begin() + 3000)},
  };
  for (const auto& c : cases) {
    Bytes stream = c.stream;
    if (std::string_view(c.name).starts_with("31 SPS")) stream[13 + 11 + 10] = 0xe0 | 31;
    Collect got;
    try {
      got.reader.Feed(stream);
      got.reader.Finish();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrBadEncoderOutput)) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace tavrel::live
