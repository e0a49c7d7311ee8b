#include "recording/track.h"

#include <gtest/gtest.h>

#include "recording/errors.h"
#include "recording/mp4_testing.h"

namespace tavrel::recording {
namespace {

const std::string kCodecData = TAVREL_TESTDATA "/../../codec/testdata/";

TEST(TrackTest, SplitsAnnexBAndBuildsLengthPrefixedUnits) {
  const base::Bytes au = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5};
  EXPECT_EQ(ToAVCC(au), (base::Bytes{0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 3, 0x65, 4, 5}));
  EXPECT_TRUE(ToAVCC(base::Bytes{1, 2, 3}).empty());
  ParamSets ps = FindParamSets("H264", au);
  EXPECT_EQ(ps.sps.size(), 3u);
  EXPECT_EQ(ps.pps.size(), 2u);
  EXPECT_TRUE(ps.vps.empty());
}

TEST(TrackTest, TrackOfRealKeyframes) {
  for (auto [codec, file, name, width, height] : {std::tuple{codec::Codec::kH264, "small.h264", "H264", 320, 240},
                                                  std::tuple{codec::Codec::kH265, "small.h265", "H265", 352, 288}}) {
    testing::Stream s = testing::StreamOf(codec, testing::ReadAll(kCodecData + file));
    EXPECT_EQ(s.track.codec, name);
    EXPECT_EQ(s.track.width, width);
    EXPECT_EQ(s.track.height, height);
    EXPECT_TRUE(s.samples[0].key);
  }
  testing::Stream h264 = testing::StreamOf(codec::Codec::kH264, testing::ReadAll(kCodecData + "small.h264"));
  // avcC: version, profile, compatibility, level from the SPS, 4-byte lengths, one SPS.
  EXPECT_EQ(h264.track.config[0], 1);
  EXPECT_EQ(h264.track.config[4], 0xFF);
  EXPECT_EQ(h264.track.config[5], 0xE1);
}

TEST(TrackTest, RefusesMissingOrShortParameterSets) {
  EXPECT_FALSE(TrackOf("H264", base::Bytes{0, 0, 1, 0x65, 1}));
  EXPECT_FALSE(TrackOf("VP8", base::Bytes{0, 0, 1, 0x67, 1, 2, 3}));
  // An H.265 SPS whose RBSP is 12 bytes.
  base::Bytes vps = {0x40, 1, 1}, sps = {0x42, 1}, pps = {0x44, 1, 1};
  sps.resize(2 + 12, 0x11);
  EXPECT_THROW(
      {
        try {
          HvcC(vps, sps, pps);
        } catch (const Error& e) {
          EXPECT_TRUE(e.Is(kErrShortSps));
          throw;
        }
      },
      Error);
  base::Bytes au;
  for (const auto& u : {vps, sps, pps}) {
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), u.begin(), u.end());
  }
  EXPECT_FALSE(TrackOf("H265", au));
}

}  // namespace
}  // namespace tavrel::recording
