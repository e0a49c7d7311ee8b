#include "vision/lock/proximity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

TEST(ProximityTest, DistancesInMetresByThePersonsHeight) {
  const Rect lock{0.5f, 0.5f, 0.6f, 0.7f};
  struct Case {
    const char* name;
    Rect person;
    double want;
  } cases[] = {
      {"standing at the object", {0.55f, 0.4f, 0.65f, 0.65f}, 0},
      {"feet within 10 % of the lock's height below it", {0.55f, 0.4f, 0.65f, 0.71f}, 0},
      // A 200 px person (of 1000) beside the box with a 200 px gap: 1.65 m.
      {"gap as wide as the person is tall", {0.8f, 0.5f, 0.9f, 0.7f}, 1.65},
      {"gap below, by the foot line", {0.5f, 0.6f, 0.6f, 0.8f}, 0.825},
      {"feet farther below", {0.55f, 0.45f, 0.65f, 0.73f}, 30 * 1.65 / 280},
      {"one pixel high", {0.8f, 0.5f, 0.9f, 0.501f}, INFINITY},
      {"NaN height", {0.8f, NAN, 0.9f, 0.7f}, INFINITY},
  };
  for (const Case& c : cases) {
    const double d = Proximity(1000, 1000, c.person, lock);
    if (std::isinf(c.want)) {
      EXPECT_TRUE(std::isinf(d) || std::isnan(d)) << c.name;
      EXPECT_FALSE(d <= 1e9) << c.name;  // never near
    } else {
      EXPECT_NEAR(d, c.want, 1e-4) << c.name;
    }
  }
  // Picture sizes below 1 count as 1: no division by zero.
  EXPECT_TRUE(std::isinf(Proximity(0, 0, {0.8f, 0.5f, 0.9f, 0.7f}, lock)));
}

TEST(ProximityTest, PolygonsByTheEvenOddRuleAndTheBoxBelowThreePoints) {
  const std::vector<std::pair<float, float>> tri = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.1f, 0.9f}};
  const Rect box{0.1f, 0.1f, 0.9f, 0.9f};
  EXPECT_TRUE(InPolygon(tri, box, 0.2, 0.2));
  EXPECT_FALSE(InPolygon(tri, box, 0.8, 0.8));
  EXPECT_FALSE(InPolygon(tri, box, NAN, 0.2));
  const std::vector<std::pair<float, float>> two = {{0.1f, 0.1f}, {0.9f, 0.9f}};
  EXPECT_TRUE(InPolygon(two, box, 0.8, 0.8));
  EXPECT_FALSE(InPolygon(two, box, 0.95, 0.8));
}

}  // namespace
}  // namespace tavrel::lock
