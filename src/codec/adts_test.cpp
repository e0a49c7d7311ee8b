#include "codec/adts.h"

#include <gtest/gtest.h>

namespace tavrel::codec {
namespace {

base::Bytes B(std::initializer_list<int> v) { return base::Bytes(v.begin(), v.end()); }

TEST(AdtsTest, DescribesTheStream) {
  struct Case {
    const char* name;
    base::Bytes header;
    uint8_t object_type;
    uint32_t rate;
    uint16_t channels;
    size_t header_size, frame_size;
    const char* config;
  };
  const Case cases[] = {
      // FFF1: MPEG-4, no CRC; 0x50: LC, index 4 (44100 Hz); 0x80: 2 channels; frame size 371
      {"LC 44.1 kHz stereo", B({0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f, 0xfc}), 2, 44100, 2, 7, 371, "1210"},
      // 0x6c: LC, index 11 (8000 Hz); 0x40: 1 channel; frame size 24
      {"LC 8 kHz mono", B({0xff, 0xf1, 0x6c, 0x40, 0x03, 0x1f, 0xfc}), 2, 8000, 1, 7, 24, "1588"},
      // FFF0: with CRC, so a 9-byte header; 0x59: LC, index 6 (24000 Hz), channel configuration 7
      {"CRC and 7.1", B({0xff, 0xf0, 0x59, 0xc0, 0x01, 0x40, 0x00, 0, 0}), 2, 24000, 8, 9, 10, "1338"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = ParseAdts(c.header);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->object_type, c.object_type);
    EXPECT_EQ(h->sample_rate, c.rate);
    EXPECT_EQ(h->channels, c.channels);
    EXPECT_EQ(h->header_size, c.header_size);
    EXPECT_EQ(h->frame_size, c.frame_size);
    EXPECT_EQ(base::HexEncode(h->config), c.config);
  }
  EXPECT_EQ(AacFmtp(*ParseAdts(cases[1].header)),
            "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1588");
}

TEST(AdtsTest, RefusesBrokenHeaders) {
  const auto good = B({0xff, 0xf1, 0x6c, 0x40, 0x03, 0x1f, 0xfc});
  ASSERT_TRUE(ParseAdts(good));
  struct Case {
    const char* name;
    size_t byte;
    uint8_t value;
  };
  const Case cases[] = {
      {"no sync word", 0, 0xfe},        {"sync word cut", 1, 0xe1},   {"layer not 0", 1, 0xf3},
      {"reserved rate index", 2, 0x74}, {"explicit rate index", 2, 0x7c}, {"channel config 0", 3, 0x00},
      {"frame size under the header", 4, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    bad[c.byte] = c.value;
    if (c.byte == 4) bad[5] = 0xdf;  // frame size 6, one below the header
    EXPECT_FALSE(ParseAdts(bad));
  }
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(ParseAdts(ByteView(good).first(n))) << n;
}

}  // namespace
}  // namespace tavrel::codec
