#include "worker/people/person_reading.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::worker {
namespace {

// A 4x4 picture: grey left half (100, 100, 100), pure red right half, with
// one black pixel at (0, 0).
img::RGB Fixture() {
  img::RGB pic = img::RGB::Black(4, 4);
  auto pix = pic.mutable_pix();
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = &pix[3 * (y * 4 + x)];
      if (x < 2)
        p[0] = p[1] = p[2] = 100;
      else
        p[0] = 255;
    }
  }
  pix[0] = pix[1] = pix[2] = 0;
  return pic;
}

TEST(MeanLumaSat, ReadsEverySecondPixelOfTheClampedBox) {
  const img::RGB pic = Fixture();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float x0, y0, x1, y1;
    float luma, sat;
  } cases[] = {
      // Visits (0,0) black, (2,0) red, (0,2) grey, (2,2) red.
      {"whole", 0, 0, 4, 4, (0 + 76.245f + 100 + 76.245f) / 4, 0.5f},
      {"grey only", 0.5f, 1.9f, 2, 4, 100, 0},  // truncated to x 0, y 1: (0,1), (0,3)
      {"beyond the picture", -10, -10, 40, 40, (0 + 76.245f + 100 + 76.245f) / 4, 0.5f},
      {"wholly outside", 5, 5, 9, 9, 0, 0},
      {"inverted", 3, 3, 1, 1, 0, 0},
      {"nan", nan, nan, nan, nan, 0, 0},
  };
  for (const Case& c : cases) {
    const LumaSat got = MeanLumaSat(pic, c.x0, c.y0, c.x1, c.y1);
    EXPECT_NEAR(got.luma, c.luma, 1e-3) << c.name;
    EXPECT_NEAR(got.sat, c.sat, 1e-6) << c.name;
  }
}

TEST(FacingGroup, GroupsTheEightFacings) {
  const std::pair<const char*, const char*> cases[] = {
      {"front", "front"}, {"front_left", "front"}, {"front_right", "front"}, {"left", "side"}, {"right", "side"},
      {"back", "back"},   {"back_left", "back"},   {"back_right", "back"},   {"top", ""},      {"", ""},
  };
  for (const auto& [facing, group] : cases) EXPECT_EQ(FacingGroup(facing), group) << facing;
}

// 17 keypoints; body points 5 to 5 + confident - 1 score `score`, the rest 0.1.
FrameMeta Skeleton(const char* facing, int confident, float score, size_t count = 17) {
  FrameMeta m;
  m.facing = facing;
  m.kp.assign(count, vision::pose::Keypoint{.x = 1, .y = 1, .score = 0.1f});
  for (int i = 0; i < confident && 5 + i < static_cast<int>(count); ++i) m.kp[5 + i].score = score;
  return m;
}

TEST(SkeletonOK, NeedsEightConfidentBodyPointsOfMeanHalfAndAFacing) {
  const struct {
    const char* name;
    FrameMeta m;
    bool ok;
  } cases[] = {
      {"eight at 0.5", Skeleton("left", 8, 0.5f), true},
      {"seven", Skeleton("left", 7, 0.9f), false},
      {"eight at 0.3 mean below half", Skeleton("back", 8, 0.3f), false},
      {"below 0.3 not counted", Skeleton("front", 12, 0.29f), false},
      {"no facing group", Skeleton("top", 12, 0.9f), false},
      {"unknown facing", Skeleton("", 12, 0.9f), false},
      {"sixteen keypoints", Skeleton("front", 11, 0.9f, 16), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SkeletonOK(c.m), c.ok) << c.name;
}

}  // namespace
}  // namespace tavrel::worker
