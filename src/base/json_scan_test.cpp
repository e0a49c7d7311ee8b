#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::json {
namespace {

// Every byte at every place of strings long enough to take the eight-byte
// steps: a quote ends the string there, a byte outside printable ASCII or a
// backslash hands the text over, anything else is part of the string.
TEST(JsonScanText, EveryByteAtEveryPlaceEndsKeepsOrLeavesTheForm) {
  for (size_t len = 1; len <= 27; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text = "\"" + std::string(len, 'A') + "\"}";
        text[1 + at] = char(b);
        Scanner s(text);
        const bool quote = b == '"', plain = b >= 0x20 && b <= 0x7e && b != '\\';
        if (!quote && !plain) {
          EXPECT_THROW(s.Text(), OtherForm) << len << " " << at << " " << b;
          continue;
        }
        const size_t want = quote ? at : len;
        std::string_view got;
        ASSERT_NO_THROW(got = s.Text()) << len << " " << at << " " << b;
        EXPECT_EQ(got, std::string_view(text).substr(1, want)) << len << " " << at << " " << b;
        EXPECT_EQ(s.Here(), text.data() + 2 + want);
      }
    }
  }
}

TEST(JsonScanText, AStringWithoutItsEndLeavesTheForm) {
  for (size_t len = 0; len <= 20; ++len) {
    const std::string text = "\"" + std::string(len, 'x');
    Scanner s(text);
    EXPECT_THROW(s.Text(), OtherForm) << len;
  }
}

}  // namespace
}  // namespace tavrel::json
