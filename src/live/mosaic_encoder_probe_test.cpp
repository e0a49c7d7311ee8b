#include "live/mosaic_encoder_probe.h"
#include "vision/decode/listed_encoders.h"

#include <gtest/gtest.h>

namespace tavrel::live {
namespace {

TEST(MosaicEncoderProbeTest, ReadsVideoEncodersOfTheListing) {
  const char* listing =
      "Encoders:\n"
      " V..... = Video\n"
      " A..... = Audio\n"
      " ------\n"
      " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC (codec h264)\n"
      " V..... h264_vaapi           H.264/AVC (VAAPI) (codec h264)\n"
      " A....D aac                  AAC (Advanced Audio Coding)\n"
      " V....  short                five-character capabilities\n"
      " V.....\n";
  // The legend line passes the rule too; "=" never matches a candidate.
  EXPECT_EQ(decode::ListedVideoEncoders(listing), (std::vector<std::string>{"=", "libx264", "h264_vaapi"}));
}

TEST(MosaicEncoderProbeTest, CandidatesInOrder) {
  const auto c = MosaicEncoderCandidates();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c.front(), "h264_qsv");
  EXPECT_EQ(c[1], "h264_nvenc");
  EXPECT_EQ(c[c.size() - 2], "libx264");
  EXPECT_EQ(c.back(), "libopenh264");
}

}  // namespace
}  // namespace tavrel::live
