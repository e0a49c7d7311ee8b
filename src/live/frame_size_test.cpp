// The picture size a slot reports, from the SPS of a camera's keyframe:
// progressive and interlaced (frame_mbs_only_flag 0: map units are two
// fields high) pictures, and SPS units cut short or damaged, which give no
// size rather than a wrong one or a crash.
#include <gtest/gtest.h>

#include "codec/parameter_sets.h"
#include "live/rtc_testing.h"

namespace tavrel::live {
namespace {

codec::testing::AccessUnit FirstAccessUnit(const std::vector<uint8_t>& bytes) {
  return codec::testing::AccessUnits(codec::Codec::kH264, bytes).at(0);
}

std::vector<uint8_t> AnnexB(const codec::testing::AccessUnit& au) {
  std::vector<uint8_t> out;
  for (auto unit : au) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

TEST(FrameSizeTest, ProgressiveAndInterlacedPictures) {
  struct Case {
    const char* file;
    uint16_t width, height;
  } cases[] = {{"160x120", 160, 120}, {"320x240", 320, 240}, {"160x120i", 160, 120}};
  for (const auto& c : cases) {
    auto bytes = testing::ReadCameraFile(c.file);
    auto size = codec::AccessUnitPictureSize(codec::Codec::kH264, AnnexB(FirstAccessUnit(bytes)));
    ASSERT_TRUE(size) << c.file;
    EXPECT_EQ(size->width, c.width) << c.file;
    EXPECT_EQ(size->height, c.height) << c.file;
  }
}

TEST(FrameSizeTest, CutOrDamagedSpsNeverGivesAZeroSideOrCrashes) {
  auto bytes = testing::ReadCameraFile("160x120i");
  codec::testing::AccessUnit au = FirstAccessUnit(bytes);
  size_t sps = 0;
  while ((au[sps][0] & 0x1f) != 7) ++sps;
  std::vector<uint8_t> unit(au[sps].begin(), au[sps].end());
  for (size_t n = 1; n < unit.size(); ++n) {
    std::vector<uint8_t> frame = {0, 0, 0, 1};
    frame.insert(frame.end(), unit.begin(), unit.begin() + long(n));
    auto size = codec::AccessUnitPictureSize(codec::Codec::kH264, frame);
    if (size) {
      EXPECT_TRUE(size->width > 0 && size->height > 0) << "cut at " << n;
    }
  }
  for (size_t i = 1; i < unit.size(); ++i) {
    std::vector<uint8_t> frame = {0, 0, 0, 1};
    frame.insert(frame.end(), unit.begin(), unit.end());
    frame[4 + i] ^= 0xff;
    (void)codec::AccessUnitPictureSize(codec::Codec::kH264, frame);  // must not crash or hang
  }
}

}  // namespace
}  // namespace tavrel::live
