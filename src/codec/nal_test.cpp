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
  for (const auto& s :
       {B({}), B({0}), B({0, 0}), B({0, 0, 1}), B({0, 0, 0, 1}), B({1, 2, 3, 4}), B({0, 0, 1, 0, 0, 1})}) {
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
  EXPECT_EQ(AnnexBToLengthPrefixed(B({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65})),
            B({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x65}));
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
      {Codec::kH265, B({0, 0, 0, 2, 0x26, 1}), true},  // IDR_W_RADL
      {Codec::kH265, B({0, 0, 0, 2, 0x2a, 1}), true},  // CRA
      {Codec::kH265, B({0, 0, 0, 2, 0x02, 1, 0, 0, 0, 2, 0x26, 1}), false},
      {Codec::kH265, B({0, 0, 0, 9, 0x26}), false},  // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(IsKeyframe(c.codec, c.au), c.key);
}

TEST(FindStartTest, ThreeAndFourByteCodes) {
  struct Case {
    base::Bytes data;
    size_t from;
    int64_t want;
  } cases[] = {
      {B({0, 0, 0, 1, 0x67}), 0, 0},     // four-byte code at 0
      {B({7, 0, 0, 1, 0x67}), 0, 1},     // three-byte code
      {B({9, 9, 0, 0, 0, 1}), 0, 2},     // a 00 before 00 00 01 belongs to it
      {B({0, 0, 1, 5, 0, 0, 1}), 1, 4},  // from the second
      {B({0, 0, 2, 0, 0}), 0, -1},
      {B({0, 0, 1}), 3, -1},  // from at the end
      {B({}), 0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(FindStart(c.data, c.from), c.want) << c.from;
}

TEST(PictureKindTest, RandomAccessIsIdrOrIrap) {
  struct Case {
    Codec codec;
    base::Bytes au;
    bool random_access;
  } cases[] = {
      {Codec::kH264, B({0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0x88}), true},
      {Codec::kH264, B({0, 0, 1, 0x41, 0x9a}), false},
      {Codec::kH265, B({0, 0, 0, 1, 0x26, 1, 0xaf}), true},           // IDR_W_RADL (19)
      {Codec::kH265, B({0, 0, 1, 0x40, 1, 0, 0, 1, 0x28, 1}), true},  // IDR_N_LP (20) after a VPS
      {Codec::kH265, B({0, 0, 0, 1, 0x2a, 1, 0xaf}), true},           // CRA (21): open groups start here
      {Codec::kH265, B({0, 0, 0, 1, 0x20, 1}), true},                 // BLA_W_LP (16)
      {Codec::kH265, B({0, 0, 0, 1, 0x2e, 1}), true},                 // reserved IRAP (23)
      {Codec::kH265, B({0, 0, 0, 1, 0x30, 1}), false},                // reserved non-IRAP (24)
      {Codec::kH265, B({0, 0, 0, 1, 0x1e, 1}), false},                // reserved 15, below the IRAP range
      {Codec::kH265, B({0, 0, 0, 1, 0x02, 1}), false},
      {Codec::kH265, B({0x26, 1}), false},                               // no start code
      {Codec::kH264, B({0, 0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x65}), true},  // the IDR slice need not be first
  };
  for (const auto& c : cases) EXPECT_EQ(IsRandomAccess(c.codec, c.au), c.random_access) << base::HexEncode(c.au);
}

TEST(PictureKindTest, NonReferenceIsDecidedByTheFirstPicture) {
  struct Case {
    Codec codec;
    base::Bytes au;
    bool non_ref;
  } cases[] = {
      {Codec::kH264, B({0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0x88}), false},  // SPS, PPS, IDR
      {Codec::kH264, B({0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x01, 0x9a}), true},            // nal_ref_idc 0
      {Codec::kH264, B({0, 0, 0, 1, 0x41, 0x9a}), false},                                // nal_ref_idc 2
      {Codec::kH264, B({0, 0, 0, 1, 0x61, 0x9a, 0, 0, 1, 0x01}), false},                 // first slice decides
      {Codec::kH264, B({0, 0, 0, 1, 0x06, 0x05}), false},                                // no slice
      {Codec::kH265, B({0, 0, 0, 1, 0x00, 1, 0xaf}), true},                              // TRAIL_N (0)
      {Codec::kH265, B({0, 0, 0, 1, 0x02, 1, 0xaf}), false},                             // TRAIL_R (1)
      {Codec::kH265, B({0, 0, 0, 1, 0x46, 1, 0x10, 0, 0, 1, 0x10, 1}), true},            // AUD, RASL_N (8)
      {Codec::kH265, B({0, 0, 0, 1, 0x1c, 1}), true},                                    // reserved 14: even
      {Codec::kH265, B({0, 0, 0, 1, 0x2a, 1}), false},                                   // CRA (21)
      {Codec::kH265, B({0, 0, 0, 1, 0x20, 1}), false},                                   // BLA (16), even but IRAP
      {Codec::kH265, B({0, 0, 0, 1, 0x2c, 1}), false},                                   // reserved IRAP 22
      {Codec::kH265, B({0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x4e, 1}), false},                 // VPS, SEI only
  };
  for (const auto& c : cases) EXPECT_EQ(IsNonReference(c.codec, c.au), c.non_ref) << base::HexEncode(c.au);
}

TEST(PictureKindTest, RecoveryPointIsAnSeiMessageBeforeThePicture) {
  struct Case {
    Codec codec;
    base::Bytes au;
    bool recovery;
  } cases[] = {
      // x264's intra refresh: SPS, PPS, then the message before the P slice.
      {Codec::kH264, B({0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x06, 0x06, 0x02, 0x0c, 0xc4, 0x80,
                        0, 0, 1, 0x41, 0x9a}),
       true},
      {Codec::kH264, B({0, 0, 1, 0x06, 0x05, 0x02, 0xaa, 0xbb, 0x06, 0x01, 0xc4, 0x80}), true},  // second message
      // The user data's 00 00 03 01 is three payload bytes, not four.
      {Codec::kH264, B({0, 0, 1, 0x06, 0x05, 0x03, 0, 0, 3, 0x01, 0x06, 0x01, 0xc4, 0x80}), true},
      {Codec::kH264, B({0, 0, 1, 0x06, 0xff, 0x07, 0x01, 0xc4, 0x80}), false},  // type 262
      {Codec::kH264, B({0, 0, 1, 0x06, 0x05, 0x01, 0xaa, 0x80}), false},        // user data only
      {Codec::kH264, B({0, 0, 1, 0x06, 0x05, 0x09, 0xaa, 0x06, 0x80}), false},  // size past the end
      {Codec::kH264, B({0, 0, 1, 0x06, 0x06}), false},                          // no size
      {Codec::kH264, B({0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x06, 0x06, 0x01, 0xc4, 0x80}), false},  // after the slice
      {Codec::kH264, B({0x06, 0x06, 0x01, 0xc4, 0x80}), false},                                // no start code
      {Codec::kH265, B({0, 0, 1, 0x4e, 0x01, 0x06, 0x01, 0xc4, 0x80, 0, 0, 1, 0x02, 0x01}), true},  // prefix SEI
      {Codec::kH265, B({0, 0, 1, 0x50, 0x01, 0x06, 0x01, 0xc4, 0x80, 0, 0, 1, 0x02, 0x01}), false},  // suffix SEI
      {Codec::kH265, B({0, 0, 1, 0x02, 0x01, 0, 0, 1, 0x4e, 0x01, 0x06, 0x01, 0xc4, 0x80}), false},  // after
  };
  for (const auto& c : cases) EXPECT_EQ(HasRecoveryPoint(c.codec, c.au), c.recovery) << base::HexEncode(c.au);
}

}  // namespace
}  // namespace tavrel::codec
