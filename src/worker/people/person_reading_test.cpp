#include "worker/people/person_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

// The mean is the plain sum below, bit for bit, over pictures of noise with
// black, grey and bright points among it and boxes of every shape and place:
// the same terms added in the same order.
TEST(MeanLumaSat, EqualsThePlainSumBitForBit) {
  const auto plain = [](const img::RGB& pic, float x0, float y0, float x1, float y1) {
    const auto edge = [](float v, int64_t limit) -> int64_t {
      if (!(v > 0)) return 0;
      return v >= float(limit) ? limit : int64_t(v);
    };
    double luma = 0, sat = 0;
    int64_t n = 0;
    for (int64_t y = edge(y0, pic.h()); y < edge(y1, pic.h()); y += 2) {
      for (int64_t x = edge(x0, pic.w()); x < edge(x1, pic.w()); x += 2) {
        const uint8_t* p = &pic.pix()[size_t(3 * (y * pic.w() + x))];
        const int mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
        luma += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        if (mx > 0) sat += double(mx - mn) / mx;
        ++n;
      }
    }
    if (n == 0) return LumaSat{};
    return LumaSat{float(luma / double(n)), float(sat / double(n))};
  };
  std::mt19937 rng(11);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [w, h] : {std::pair{300, 41}, std::pair{129, 130}, std::pair{2, 3}}) {
    img::RGB pic = img::RGB::Black(w, h);
    auto pix = pic.mutable_pix();
    for (size_t i = 0; i < pix.size(); i += 3) {
      // One point in 7 black, one grey, the rest of any colour.
      const uint32_t r = rng();
      if (r % 7 == 0) continue;
      for (size_t c = 0; c < 3; ++c) pix[i + c] = r % 7 == 1 ? uint8_t(r >> 8) : uint8_t(rng());
    }
    std::uniform_real_distribution<float> at(-5, float(std::max(w, h)) + 5);
    std::vector<img::Rect> boxes = {
        {0, 0, float(w), float(h)}, {-inf, -inf, inf, inf}, {nan, 0, 9, 9}, {1, 1, 2, 2},
        {0.5f, 0.5f, 129.5f, 7},    {1, 0, 130, 3},         {0, 0, 257, 5}, {float(w), 0, 0, float(h)}};
    for (int i = 0; i < 400; ++i) boxes.push_back({at(rng), at(rng), at(rng), at(rng)});
    for (const img::Rect& b : boxes) {
      const LumaSat got = MeanLumaSat(pic, b.x0, b.y0, b.x1, b.y1), want = plain(pic, b.x0, b.y0, b.x1, b.y1);
      const std::string at_box = std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(b.x0) + "," +
                                 std::to_string(b.y0) + "," + std::to_string(b.x1) + "," + std::to_string(b.y1);
      EXPECT_EQ(std::memcmp(&got.luma, &want.luma, sizeof got.luma), 0) << at_box << ": " << got.luma;
      EXPECT_EQ(std::memcmp(&got.sat, &want.sat, sizeof got.sat), 0) << at_box << ": " << got.sat;
    }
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
