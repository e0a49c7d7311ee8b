#include "base/text.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

TEST(Trim, DropsAsciiWhitespaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\tvalue\r\n", "value"},
      {"\r\nlead", "lead"},
      {"in \t side", "in \t side"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // non-ASCII space is text
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << '"' << c.in << '"';
}

TEST(EqualFold, IgnoresAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"ABC", "abc", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"[", "{", false},                // 0x5b and 0x7b differ by 0x20 but are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
}

TEST(Lower, LowersAsciiLettersOnly) {
  EXPECT_EQ(Lower("MD5-Sess"), "md5-sess");
  EXPECT_EQ(Lower("A1:B2[]"), "a1:b2[]");
  EXPECT_EQ(Lower("\xc3\x89"), "\xc3\x89");
}

TEST(QueryEscape, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(QueryEscape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(QueryEscape("a b&c=d/e+"), "a%20b%26c%3Dd%2Fe%2B");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(QueryEscape(""), "");
}

}  // namespace
}  // namespace tavrel::base
