#include "base/encoding.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

TEST(Encoding, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(HexDecode(HexEncode(data)), data);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(data)), data);
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
}

TEST(Encoding, KnownForms) {
  Bytes b = {0xfb, 0xff, 0x01};
  EXPECT_EQ(HexEncode(b), "fbff01");
  EXPECT_EQ(Base64Encode(b), "+/8B");
  EXPECT_EQ(Base64UrlEncode(b), "-_8B");
  EXPECT_EQ(Base64Encode(AsBytes("a")), "YQ==");
  EXPECT_EQ(Base64UrlEncode(AsBytes("a")), "YQ");
  EXPECT_EQ(HexDecode("FBff01"), b);
}

TEST(Encoding, StrictDecoders) {
  for (const char* bad : {"abc", "zz", "0g"}) EXPECT_FALSE(HexDecode(bad)) << bad;
  // Missing or extra padding, wrong alphabet, stray bits, inner padding.
  for (const char* bad : {"YQ", "YQ=", "YQ===", "-_8B", "YR==", "Y===", "YQ==YQ==", "Y Q=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  for (const char* bad : {"YQ==", "+/8B", "YR", "Y", "YQ\n"}) EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

TEST(Base64RawTest, StandardAlphabetWithoutPadding) {
  const struct {
    Bytes data;
    std::string text;
  } cases[] = {{{}, ""}, {{0xfb}, "+w"}, {{0xfb, 0xff}, "+/8"}, {{0xfb, 0xff, 0x01}, "+/8B"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64RawEncode(c.data), c.text);
    EXPECT_EQ(Base64RawDecode(c.text), c.data) << c.text;
  }
  // Padding, stray bits in a one- or two-byte tail, a length of 4n+1, the
  // other alphabet, a stranger in a full group or in either tail.
  for (const char* bad : {"+w==", "+x", "+/9", "A", "+/8BA", "-_8B", "+/8 ", "+*8B+w", "+/8B+ ", "+/8B+/ "}) {
    EXPECT_FALSE(Base64RawDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::base
