#include "codec/g711.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrel::codec {
namespace {

TEST(G711Test, KnownCodes) {
  struct Case {
    uint8_t code;
    int16_t linear;
  };
  for (const Case& c : {Case{0xD5, 8}, Case{0x55, -8}, Case{0xAA, 32256}, Case{0x2A, -32256}}) {
    EXPECT_EQ(AlawDecode(c.code), c.linear) << int(c.code);
  }
  for (const Case& c : {Case{0xFF, 0}, Case{0x7F, 0}, Case{0x00, -32124}, Case{0x80, 32124}, Case{0xEF, 132}}) {
    EXPECT_EQ(UlawDecode(c.code), c.linear) << int(c.code);
  }
}

TEST(G711Test, EncodeFollowsTheSegmentTable) {
  struct Case {
    int16_t sample;
    uint8_t code;
  };
  for (const Case& c : {Case{0, 0xD5}, Case{15, 0xD5}, Case{16, 0xD4}, Case{-1, 0x55}, Case{255, 0xDA}, Case{256, 0xC5},
                        Case{32767, 0xAA}, Case{-32767, 0x2A},
                        // -32768 is taken as -32767, not wrapped to silence.
                        Case{-32768, 0x2A}}) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(AlawEncode(c.sample), c.code);
  }
}

TEST(G711Test, EveryCodeSurvivesDecodeAndEncode) {
  for (int code = 0; code < 256; ++code) {
    const int16_t v = AlawDecode(uint8_t(code));
    // 0xD5 and 0x55 are the two zeros; both decode to +-8, which encode back.
    EXPECT_EQ(AlawEncode(v), code) << code;
  }
  for (int s = -32767; s <= 32767; s += 37) {
    const int back = AlawDecode(AlawEncode(int16_t(s)));
    EXPECT_LE(std::abs(back - s), std::max(16, std::abs(s) / 16)) << s;
  }
}

TEST(G711Test, AlawAsPcm16LeAppends) {
  std::vector<uint8_t> out{9};
  AppendAlawAsPcm16Le(std::vector<uint8_t>{0xD5, 0x2A}, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 0x08, 0x00, 0x00, 0x82}));  // 8, -32256
}

}  // namespace
}  // namespace tavrel::codec
