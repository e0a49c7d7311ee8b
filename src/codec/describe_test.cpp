#include "codec/describe.h"

#include <gtest/gtest.h>

#include "codec/sprop.h"
#include "codec/test_streams.h"

namespace tavrel::codec {
namespace {

base::Bytes B(std::initializer_list<int> v) { return base::Bytes(v.begin(), v.end()); }

base::Bytes Prefixed(std::initializer_list<base::Bytes> units) {
  base::Bytes out;
  for (const auto& u : units) AppendLengthPrefixed(out, u);
  return out;
}

// The first access unit of a real encoder's stream, length-prefixed.
base::Bytes FirstAccessUnit(Codec codec, const char* file) {
  const auto stream = testing::ReadFile(std::string(TAVREL_TESTDATA) + "/" + file);
  return testing::LengthPrefixed(testing::AccessUnits(codec, stream).at(0));
}

TEST(DescribeTest, H264FmtpReadsBackIntoTheSameParameterSets) {
  const auto au = FirstAccessUnit(Codec::kH264, "small.h264");
  const auto fmtp = H264FmtpFromAccessUnit(au);
  ASSERT_TRUE(fmtp);
  EXPECT_EQ(FmtpParameter(*fmtp, "packetization-mode"), "1");

  std::vector<base::Bytes> expected;
  ForEachLengthPrefixed(au, [&](ByteView u) {
    if (h264::Type(u[0]) == h264::kSps || h264::Type(u[0]) == h264::kPps) expected.emplace_back(u.begin(), u.end());
  });
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(H264SpropParameterSets(*fmtp), expected);
  char profile[7];
  std::snprintf(profile, sizeof(profile), "%02x%02x%02x", expected[0][1], expected[0][2], expected[0][3]);
  EXPECT_EQ(FmtpParameter(*fmtp, "profile-level-id"), profile);
}

TEST(DescribeTest, H265FmtpReadsBackIntoTheSameParameterSets) {
  const auto au = FirstAccessUnit(Codec::kH265, "small.h265");
  const auto fmtp = H265FmtpFromAccessUnit(au);
  ASSERT_TRUE(fmtp);
  base::Bytes expected;
  for (int type : {h265::kVps, h265::kSps, h265::kPps}) {
    ForEachLengthPrefixed(au, [&](ByteView u) {
      if (h265::Type(u[0]) == type) AppendLengthPrefixed(expected, u);
    });
  }
  EXPECT_EQ(H265SpropParameterSets(*fmtp), expected);
}

TEST(DescribeTest, MissingOrShortUnitsGiveNothing) {
  const auto sps = B({0x67, 0x64, 0x00, 0x28, 0xac});
  const auto pps = B({0x68, 0xee});
  EXPECT_EQ(H264FmtpFromAccessUnit(Prefixed({sps, pps})),
            "packetization-mode=1;profile-level-id=640028;sprop-parameter-sets=Z2QAKKw=,aO4=");
  EXPECT_FALSE(H264FmtpFromAccessUnit(Prefixed({sps})));
  EXPECT_FALSE(H264FmtpFromAccessUnit(Prefixed({pps})));
  EXPECT_FALSE(H264FmtpFromAccessUnit(Prefixed({B({0x67, 0x64, 0x00}), pps})));  // no level byte
  EXPECT_FALSE(H264FmtpFromAccessUnit(B({0, 0, 0, 9, 0x67})));                    // length past the end
  EXPECT_FALSE(H264FmtpFromAccessUnit({}));

  const auto vps = B({0x40, 0x01, 0x0c}), hsps = B({0x42, 0x01, 0x01}), hpps = B({0x44, 0x01, 0xc1});
  EXPECT_EQ(H265FmtpFromAccessUnit(Prefixed({vps, hsps, hpps})), "sprop-vps=QAEM;sprop-sps=QgEB;sprop-pps=RAHB");
  EXPECT_FALSE(H265FmtpFromAccessUnit(Prefixed({hsps, hpps})));
  EXPECT_FALSE(H265FmtpFromAccessUnit(Prefixed({vps, hsps})));
}

}  // namespace
}  // namespace tavrel::codec
