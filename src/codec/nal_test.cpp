#include "codec/nal.h"

#include <gtest/gtest.h>

namespace tavrel::codec {
namespace {

base::Bytes B(std::initializer_list<int> v) { return base::Bytes(v.begin(), v.end()); }

TEST(SplitAnnexBTest, ThreeAndFourByteStartCodes) {
  const auto s = B({9, 9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 0});
  auto units = SplitAnnexB(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(base::Bytes(units[0].begin(), units[0].end()), B({0x67, 1, 2}));
  EXPECT_EQ(base::Bytes(units[1].begin(), units[1].end()), B({0x68, 3}));
  EXPECT_EQ(base::Bytes(units[2].begin(), units[2].end()), B({0x65, 4, 0}));
}

TEST(SplitAnnexBTest, BrokenInputs) {
  for (const auto& s : {B({}), B({0}), B({0, 0}), B({0, 0, 1}), B({0, 0, 0, 1}), B({1, 2, 3, 4}), B({0, 0, 1, 0, 0, 1})}) {
    for (auto u : SplitAnnexB(s)) EXPECT_FALSE(u.empty());
  }
  EXPECT_TRUE(SplitAnnexB(B({0, 0, 1, 0, 0, 1})).empty());
  EXPECT_EQ(SplitAnnexB(B({0, 0, 1, 0, 0, 1, 5})).size(), 1u);
}

TEST(LengthPrefixedTest, ToAnnexBAndWalk) {
  const auto au = B({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x65});
  EXPECT_EQ(LengthPrefixedToAnnexB(au), B({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65}));
  int n = 0;
  EXPECT_TRUE(ForEachLengthPrefixed(au, [&](ByteView) { ++n; }));
  EXPECT_EQ(n, 2);
  // A length past the end stops the walk and the conversion.
  const auto bad = B({0, 0, 0, 1, 0x65, 0, 0, 0, 9, 1});
  EXPECT_FALSE(ForEachLengthPrefixed(bad, [](ByteView) {}));
  EXPECT_EQ(LengthPrefixedToAnnexB(bad), B({0, 0, 0, 1, 0x65, 0, 0, 0, 9, 1}));
}

TEST(LengthPrefixedTest, FromAnnexB) {
  EXPECT_EQ(AnnexBToLengthPrefixed(B({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65})), B({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x65}));
  EXPECT_TRUE(AnnexBToLengthPrefixed(B({0x67, 1, 2})).empty());  // no start code: no unit
}

TEST(KeyframeTest, FirstDecidingUnitWins) {
  struct Case {
    Codec codec;
    base::Bytes au;
    bool key;
  } cases[] = {
      {Codec::kH264, B({0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}), true},
      {Codec::kH264, B({0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x65}), false},
      {Codec::kH264, B({0, 0, 0, 1, 0x06}), false},
      {Codec::kH265, B({0, 0, 0, 2, 0x26, 1}), true},   // IDR_W_RADL
      {Codec::kH265, B({0, 0, 0, 2, 0x2a, 1}), true},   // CRA
      {Codec::kH265, B({0, 0, 0, 2, 0x02, 1, 0, 0, 0, 2, 0x26, 1}), false},
      {Codec::kH265, B({0, 0, 0, 9, 0x26}), false},     // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(IsKeyframe(c.codec, c.au), c.key);
}

}  // namespace
}  // namespace tavrel::codec
