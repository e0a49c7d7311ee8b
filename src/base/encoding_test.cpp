#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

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

// Base64RawDecodeTo's bytes in a buffer of Base64RawDecodedSize.
std::optional<Bytes> DecodedInPlace(std::string_view text) {
  const auto size = Base64RawDecodedSize(text.size());
  if (!size) return std::nullopt;
  Bytes out(*size, 0xee);
  if (!Base64RawDecodeTo(text, out)) return std::nullopt;
  return out;
}

// Every byte at every place of a full group and of both tails decodes as
// the alphabet defines it: its six bits in their place, or a refusal for a
// byte outside the alphabet or for stray bits in a tail; in a buffer of its
// own and in place alike.
TEST(Base64RawTest, EveryByteAtEveryPlaceDecodesAsTheAlphabetSays) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The bits of 4 to 7 characters, the long way.
  const auto reference = [&](const std::string& text) -> std::optional<Bytes> {
    uint64_t bits = 0;
    for (char c : text) {
      const size_t v = kAlphabet.find(c);
      if (v == std::string_view::npos) return std::nullopt;
      bits = bits << 6 | v;
    }
    const size_t tail = text.size() - 4, bytes = 3 + (tail == 0 ? 0 : tail - 1);
    const size_t spare = text.size() * 6 - bytes * 8;
    if ((bits & ((uint64_t{1} << spare) - 1)) != 0) return std::nullopt;
    Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(bits >> (spare + 8 * (bytes - 1 - i)));
    return out;
  };
  for (const std::string base : {"QUJD", "QUJDAA", "QUJDAAA"}) {
    for (size_t place = 0; place < base.size(); ++place) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text = base;
        text[place] = char(byte);
        EXPECT_EQ(Base64RawDecode(text), reference(text)) << place << " " << byte;
        EXPECT_EQ(DecodedInPlace(text), reference(text)) << place << " " << byte;
      }
    }
  }
}

// In place the bytes fill exactly the size asked for, at every length; a
// buffer of any other size is refused before a byte is read.
TEST(Base64RawTest, DecodesInPlaceIntoExactlyItsSize) {
  Bytes data;
  for (int n = 0; n < 40; ++n) {
    const std::string text = Base64RawEncode(data);
    EXPECT_EQ(Base64RawDecodedSize(text.size()), data.size()) << n;
    EXPECT_EQ(DecodedInPlace(text), data) << n;
    for (const size_t other : {data.size() + 1, data.size() + 3}) {
      Bytes out(other);
      EXPECT_FALSE(Base64RawDecodeTo(text, out)) << n << " " << other;
    }
    if (!data.empty()) {
      Bytes out(data.size() - 1);
      EXPECT_FALSE(Base64RawDecodeTo(text, out)) << n;
    }
    data.push_back(static_cast<uint8_t>(n * 53 + 7));
  }
  for (const size_t size : {size_t{1}, size_t{5}, size_t{4097}}) EXPECT_FALSE(Base64RawDecodedSize(size)) << size;
}

}  // namespace
}  // namespace tavrel::base
