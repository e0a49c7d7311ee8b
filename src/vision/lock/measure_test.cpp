#include "vision/lock/measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

TEST(MeasureTest, FamiliesAreThePairsListedInEitherOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"car", "car", true},   {"bicycle", "motorcycle", true}, {"motorcycle", "bicycle", true}, {"car", "truck", true},
      {"truck", "car", true}, {"truck", "bus", true},          {"bus", "truck", true},          {"car", "bus", false},
      {"bus", "car", false},  {"bicycle", "car", false},       {"person", "", false},           {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SameFamily(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(MeasureTest, ThresholdsAndLeastMetresFollowTheSensitivity) {
  struct Case {
    const char* name;
    float same, disp;
    double meters;
  } cases[] = {{"low", 0.65f, 0.25f, 0.5},
               {"high", 0.82f, 0.08f, 0.08},
               {"medium", 0.75f, 0.15f, 0.15},
               {"", 0.75f, 0.15f, 0.15},
               {"HIGH", 0.75f, 0.15f, 0.15}};
  for (const Case& c : cases) {
    const Sensitivity s = SensitivityOf(c.name);
    EXPECT_EQ(ThresholdsOf(s).same, c.same) << c.name;
    EXPECT_EQ(ThresholdsOf(s).disp, c.disp) << c.name;
    EXPECT_EQ(MinMovedMeters(s), c.meters) << c.name;
  }
}

TEST(MeasureTest, MetresScaleByTheClassHeightAndNeedTwoPixels) {
  // A car box 150 px high in a 1000 x 1000 picture: 100 px per metre; an
  // offset of 300 px across and 400 px down is 5 m.
  const Rect car{0.1f, 0.1f, 0.3f, 0.25f};
  EXPECT_NEAR(Meters("car", 1000, 1000, car, 0.3, 0.4), 5.0, 1e-5);
  EXPECT_EQ(Meters("tv", 1000, 1000, car, 0.3, 0.4), 0);
  // One pixel high (of 1024): no scale; two pixels: a scale.
  EXPECT_EQ(Meters("car", 1024, 1024, {0.25f, 0.25f, 0.5f, 0.25f + 1.0f / 1024}, 0.3, 0.4), 0);
  EXPECT_GT(Meters("car", 1024, 1024, {0.25f, 0.25f, 0.5f, 0.25f + 2.0f / 1024}, 0.3, 0.4), 0);
  EXPECT_EQ(Meters("car", 1000, 1000, {0, NAN, 1, 1}, 0.3, 0.4), 0);
  EXPECT_EQ(ClassHeight("bus"), 3.0);
  EXPECT_EQ(ClassHeight("potted plant"), 0.6);
}

TEST(MeasureTest, DiagonalIsComputedIn64Bits) {
  // 3e-20 squared underflows in 32 bits; the diagonal must not.
  EXPECT_FLOAT_EQ(Diag({0, 0, 3e-20f, 4e-20f}), 5e-20f);
  EXPECT_EQ(Diag({0.2f, 0.2f, 0.2f, 0.2f}), 0);
}

TEST(MeasureTest, NearestPrefersAnyOverlapOverACloserCentre) {
  using testing::Detection;
  const Rect box{0.4f, 0.4f, 0.5f, 0.5f};                                // diagonal 0.141
  const Object touching = Detection("car", {0.49f, 0.4f, 0.69f, 0.5f});  // overlaps a little, far centre
  const Object close = Detection("truck", {0.5f, 0.4f, 0.6f, 0.5f});     // no overlap, centre 0.1 away
  const Object closer = Detection("car", {0.5f, 0.42f, 0.58f, 0.48f});   // no overlap, centre 0.09 away
  const Object far = Detection("car", {0.6f, 0.4f, 0.7f, 0.5f});         // centre 0.2 away
  const Object other = Detection("bus", {0.4f, 0.4f, 0.5f, 0.5f});       // not of the family
  struct Case {
    const char* name;
    std::vector<Object> objects;
    std::optional<Rect> want;
  } cases[] = {
      {"overlap wins over a closer centre", {close, touching}, touching.box},
      {"overlap wins when listed first", {touching, close}, touching.box},
      {"the closest centre without overlap", {close, closer}, closer.box},
      {"farther than one diagonal is never taken", {far}, std::nullopt},
      {"other families are not looked at", {other}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = Nearest(c.objects, "car", box);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->box, *c.want) << c.name;
    }
  }
}

TEST(MeasureTest, NightIsAnAlmostGreyPicture) {
  testing::Scene scene;
  EXPECT_FALSE(IsNight(scene.Paint()));
  scene.night = true;
  EXPECT_TRUE(IsNight(scene.Paint()));
  EXPECT_FALSE(IsNight(img::RGB()));
  EXPECT_TRUE(IsNight(img::RGB::Black(1, 1)));
}

TEST(BoxTest, ClipShiftContainsAndZero) {
  EXPECT_EQ(ClipUnit({-0.5f, 0.2f, 1.5f, 2}), (Rect{0, 0.2f, 1, 1}));
  EXPECT_EQ(ClipUnit({1.5f, -2, 3, -1}), (Rect{1, 0, 1, 0}));
  EXPECT_EQ(Shifted({0.25f, 0.25f, 0.5f, 0.5f}, 0.125f, -0.25f), (Rect{0.375f, 0, 0.625f, 0.25f}));
  EXPECT_TRUE(ContainsPoint({0.25f, 0.25f, 0.5f, 0.5f}, 0.25, 0.25));
  EXPECT_FALSE(ContainsPoint({0.25f, 0.25f, 0.5f, 0.5f}, 0.5, 0.3));
  EXPECT_FALSE(ContainsPoint({0.25f, 0.25f, 0.5f, 0.5f}, NAN, 0.3));
  EXPECT_TRUE(IsZero({}));
  EXPECT_FALSE(IsZero({0, 0, 0, 1e-9f}));
}

}  // namespace
}  // namespace tavrel::lock
