#include "base/base64_raw.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

TEST(Base64RawTest, StandardAlphabetWithoutPadding) {
  const struct {
    Bytes data;
    std::string text;
  } cases[] = {{{}, ""}, {{0xfb}, "+w"}, {{0xfb, 0xff}, "+/8"}, {{0xfb, 0xff, 0x01}, "+/8B"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64RawEncode(c.data), c.text);
    EXPECT_EQ(Base64RawDecode(c.text), c.data) << c.text;
  }
  for (const char* bad : {"+w==", "+x", "A", "-_8B", "+/8 "}) EXPECT_FALSE(Base64RawDecode(bad)) << bad;
}

}  // namespace
}  // namespace tavrel::base
