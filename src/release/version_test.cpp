#include "release/version.h"

#include <gtest/gtest.h>

namespace tavrel::release {
namespace {

TEST(Version, Parse) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"v1.2.3", Version{1, 2, 3}},
      {"1.2.3", Version{1, 2, 3}},
      {"  1.2.3\n", Version{1, 2, 3}},
      {"1.2.3-rc1+build7", Version{1, 2, 3}},
      {"1.2.3+build", Version{1, 2, 3}},
      {"0.3.2", Version{0, 3, 2}},
      {"10.0.007", Version{10, 0, 7}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"v", std::nullopt},
      {"", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.3 4", std::nullopt},
      {"1.2.99999999999999999999", std::nullopt},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ParseVersion(tc.text), tc.want) << '"' << tc.text << '"';
  }
}

TEST(Version, Newer) {
  EXPECT_TRUE(Newer("1.10.0", "1.9.9"));
  EXPECT_FALSE(Newer("1.9.9", "1.10.0"));
  EXPECT_TRUE(Newer("2.0.0", "1.99.99"));
  EXPECT_TRUE(Newer("0.3.3", "v0.3.2"));
  EXPECT_FALSE(Newer("1.2.3", "1.2.3"));
  EXPECT_FALSE(Newer("1.2.3-beta", "1.2.3"));
  EXPECT_FALSE(Newer("1.2.3", "1.2.3-beta"));
  EXPECT_FALSE(Newer("garbage", "1.0.0"));
  EXPECT_FALSE(Newer("1.0.0", "garbage"));
}

TEST(Version, CutUtf8) {
  std::string notes = "ab\u00e9c\u20ac";  // a b é(2) c €(3): 8 bytes
  EXPECT_EQ(CutUtf8(notes, 100), notes);
  EXPECT_EQ(CutUtf8(notes, 8), notes);
  EXPECT_EQ(CutUtf8(notes, 7), "ab\u00e9c");
  EXPECT_EQ(CutUtf8(notes, 6), "ab\u00e9c");
  EXPECT_EQ(CutUtf8(notes, 5), "ab\u00e9c");
  EXPECT_EQ(CutUtf8(notes, 4), "ab\u00e9");
  EXPECT_EQ(CutUtf8(notes, 3), "ab");
  EXPECT_EQ(CutUtf8(notes, 0), "");
}

}  // namespace
}  // namespace tavrel::release
