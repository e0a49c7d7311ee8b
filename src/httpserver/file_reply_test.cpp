#include "httpserver/file_reply.h"

#include <gtest/gtest.h>

namespace tavrel::httpserver {
namespace {

TEST(ParseRangeTest, OneRangeOrNone) {
  constexpr uint64_t kSize = 1000;
  struct Case {
    std::string field;
    ByteRange want;
  } cases[] = {
      {"bytes=0-99", {ByteRange::kPart, 0, 99}},
      {"bytes=900-", {ByteRange::kPart, 900, 999}},
      {"bytes=900-5000", {ByteRange::kPart, 900, 999}},  // the end is clamped
      {"bytes=-100", {ByteRange::kPart, 900, 999}},
      {"bytes=-5000", {ByteRange::kPart, 0, 999}},
      {"Bytes= 5-5 ", {ByteRange::kPart, 5, 5}},
      {"bytes=1000-", {ByteRange::kUnsatisfiable}},
      {"bytes=-0", {ByteRange::kUnsatisfiable}},
      {"bytes=0-1,5-6", {}},  // several ranges: the whole file
      {"bytes=5-4", {}},
      {"bytes=a-4", {}},
      {"bytes=+1-4", {}},
      {"bytes=-", {}},
      {"bytes=99999999999999999999-", {}},
      {"items=0-1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const ByteRange r = ParseRange(c.field, kSize);
    EXPECT_EQ(r.kind, c.want.kind) << c.field;
    if (r.kind == ByteRange::kPart) {
      EXPECT_EQ(r.first, c.want.first) << c.field;
      EXPECT_EQ(r.last, c.want.last) << c.field;
    }
  }
  EXPECT_EQ(ParseRange("bytes=0-", 0).kind, ByteRange::kUnsatisfiable);
  EXPECT_EQ(ParseRange("bytes=-1", 0).kind, ByteRange::kUnsatisfiable);
}

TEST(HttpDateTest, ImfFixdateOnly) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 36 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 06 Nov 199a 08:49:37 GMT", ""}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tavrel::httpserver
