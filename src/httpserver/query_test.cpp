#include "httpserver/query.h"

#include <gtest/gtest.h>

namespace tavrel::httpserver {
namespace {

TEST(Query, ParseKeepsOrderAndSkipsBrokenPairs) {
  struct Case {
    std::string query;
    QueryValues want;
  } cases[] = {
      {"", {}},
      {"a=1&b=x+y&a=2", {{"a", "1"}, {"b", "x y"}, {"a", "2"}}},
      {"k=%2F%41", {{"k", "/A"}}},
      {"flag&=v&&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"cut=%4&ok=1", {{"ok", "1"}}},
      {"end=%", {}},
      {"%zz=1", {}},
      {"a=b=c", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.query), c.want) << c.query;
}

TEST(Query, EncodeSortsByKeyAndEscapes) {
  EXPECT_EQ(EncodeQuery({{"limit", "5"}, {"did", "rtsp:cam 1/é"}, {"a", "~-._"}, {"did", "2"}}),
            "a=~-._&did=rtsp%3Acam+1%2F%C3%A9&did=2&limit=5");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Query, PercentEncodeLeavesOnlyUnreservedBytes) {
  EXPECT_EQ(PercentEncode("Hall 2026-01-01 10-00-00.mp4"), "Hall%202026-01-01%2010-00-00.mp4");
  EXPECT_EQ(PercentEncode("a\"b';c/d\\e"), "a%22b%27%3Bc%2Fd%5Ce");
  EXPECT_EQ(PercentEncode("K\xc3\xbc" "che~_"), "K%C3%BCche~_");
}

TEST(Query, UnescapeRefusesBadEscapes) {
  std::string out;
  EXPECT_TRUE(Unescape("a%20b+c", false, out));
  EXPECT_EQ(out, "a b+c");
  EXPECT_TRUE(Unescape("a+b", true, out));
  EXPECT_EQ(out, "a b");
  for (std::string_view bad : {"%", "%2", "%g0", "a%0"}) EXPECT_FALSE(Unescape(bad, false, out)) << bad;
}

}  // namespace
}  // namespace tavrel::httpserver
