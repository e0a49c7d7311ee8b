#include "base/encoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/base64_testing.h"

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
  const auto reference = Base64RawDecodeLongWay;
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

// OpenSSL's decoding of the padded form of a valid unpadded text.
Bytes OpenSslDecode(std::string_view raw) {
  std::string padded(raw);
  padded.append((4 - raw.size() % 4) % 4, '=');
  Bytes out(padded.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n) - (padded.size() - raw.size()));
  return out;
}

// Texts long enough to be decoded a block of characters at a time, of
// every length up to a few blocks and some far longer, give OpenSSL's bytes
// in every form.
TEST(Base64RawTest, LongTextsDecodeAsOpenSslDecodes) {
  std::mt19937 rng(116);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 400; ++n) sizes.push_back(n);
  for (const size_t n : {size_t{2048}, size_t{2773}, size_t{4099}, size_t{65536}}) sizes.push_back(n);
  for (const size_t n : sizes) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = Base64RawEncode(data);
    ASSERT_EQ(OpenSslDecode(text), data) << n;
    EXPECT_EQ(Base64RawDecode(text), data) << n;
    EXPECT_EQ(DecodedInPlace(text), data) << n;
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << n;
  }
}

// Every byte at every place of texts that span blocks and end in each
// tail, and random near-valid texts, decode (or are refused) exactly as one
// character at a time: a bad character anywhere in a block is seen.
TEST(Base64RawTest, AnyByteAnywhereInALongTextDecodesAsTheLongWay) {
  std::mt19937 rng(7);
  Bytes data(96);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::string whole = Base64RawEncode(data);  // 128 characters
  for (const size_t size : {size_t{128}, size_t{126}, size_t{127}, size_t{80}, size_t{48}}) {
    const std::string base = whole.substr(0, size - (size % 4 == 0 ? 0 : 1)) + (size % 4 == 0 ? "" : "A");
    ASSERT_EQ(Base64RawDecodeLongWay(base).has_value(), true) << size;
    for (size_t place = 0; place < base.size(); ++place) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text = base;
        text[place] = static_cast<char>(byte);
        const auto want = Base64RawDecodeLongWay(text);
        ASSERT_EQ(Base64RawDecode(text), want) << size << " " << place << " " << byte;
        ASSERT_EQ(DecodedInPlace(text), want) << size << " " << place << " " << byte;
      }
    }
  }
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 4000; ++i) {
    std::string text(rng() % 300, 'A');
    for (char& c : text) c = rng() % 500 == 0 ? static_cast<char>(rng()) : kAlphabet[rng() % 64];
    ASSERT_EQ(Base64RawDecode(text), Base64RawDecodeLongWay(text)) << text;
  }
}

}  // namespace
}  // namespace tavrel::base
