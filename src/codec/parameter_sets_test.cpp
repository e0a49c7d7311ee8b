#include "codec/parameter_sets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "codec/bit_reader.h"

namespace tavrel::codec {
namespace {

base::Bytes Hex(std::string_view h) { return *base::HexDecode(h); }

base::Bytes ReadTestFile(const char* name) {
  std::ifstream in(std::string(TAVREL_TESTDATA) + "/" + name, std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BitReaderTest, ExpGolombAndOverrun) {
  const auto data = Hex("a6");  // 1 010 011 0 -> ue 0, 1, 2
  BitReader r(data);
  EXPECT_EQ(r.Ue(), 0u);
  EXPECT_EQ(r.Ue(), 1u);
  EXPECT_EQ(r.Ue(), 2u);
  EXPECT_TRUE(r.ok());
  r.Ue();
  EXPECT_FALSE(r.ok());
  const auto zeros = Hex("0000000000");
  BitReader z(zeros);
  z.Ue();
  EXPECT_FALSE(z.ok());
  EXPECT_EQ(RemoveEmulationPrevention(Hex("0000030100000300")), Hex("000001000000"));
}

TEST(ParameterSetsTest, H264SpsWithCropping) {
  // 1920x1088 coded, cropped to 1080 (High 4:4:4 profile with scaling fields).
  const auto unit = Hex("67f40028919680780227e2701100000300010000030014" "0f1832a0");
  auto parsed = ParseH264Sps(unit);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->width, 1920);
  EXPECT_EQ(parsed->height, 1080);
  EXPECT_EQ(parsed->profile_idc, 244);
}

TEST(ParameterSetsTest, RealStreams) {
  const auto h264 = ReadTestFile("small.h264");
  auto size = AccessUnitPictureSize(Codec::kH264, h264);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (PictureSize{320, 240}));
  const auto h265 = ReadTestFile("small.h265");
  size = AccessUnitPictureSize(Codec::kH265, h265);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (PictureSize{352, 288}));
  EXPECT_EQ(FrameSize("H264", h264), (PictureSize{320, 240}));
  EXPECT_EQ(FrameSize("H265", h265), (PictureSize{352, 288}));
  EXPECT_FALSE(FrameSize("VP8", h264));
  bool vps = false, pps = false;
  for (auto unit : SplitAnnexB(h265)) {
    if (auto v = ParseH265Vps(unit)) vps = v->max_sub_layers >= 1;
    if (auto p = ParseH265Pps(unit)) pps = p->sps_id == 0;
  }
  EXPECT_TRUE(vps && pps);
}

TEST(ParameterSetsTest, BrokenUnitsGiveNothing) {
  const auto good = Hex("67f40028919680780227e2701100000300010000030014" "0f1832a0");
  for (size_t n = 0; n + 1 < good.size(); ++n) {
    auto truncated = ParseH264Sps(ByteView(good).first(n));
    if (truncated) {
      EXPECT_GT(truncated->width, 0);  // never a zero side
    }
  }
  EXPECT_FALSE(ParseH264Sps(Hex("68ce3880")));      // a PPS, not an SPS
  EXPECT_FALSE(ParseH265Sps(Hex("4201")));
  EXPECT_FALSE(ParseH264Pps(Hex("68")));
  EXPECT_FALSE(AccessUnitPictureSize(Codec::kH264, Hex("0000000165888400")));
  EXPECT_FALSE(AccessUnitPictureSize(Codec::kH265, Hex("00000001")));
}

}  // namespace
}  // namespace tavrel::codec
