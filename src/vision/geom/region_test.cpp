#include "vision/geom/region.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include <gtest/gtest.h>

#include "testkit/alloc_count.h"
#include "vision/geom/geom_testing.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

TEST(RegionTest, EllipseHoleInARect) {
  auto r = ZoneOf({Rect(0.1, 0.1, 0.8, 0.8)}, {Ellipse(0.5, 0.5, 0.1, 0.1)}).Compile();
  EXPECT_FALSE(r->Contains(0.5, 0.5));   // in the hole
  EXPECT_FALSE(r->Contains(0.55, 0.5));  // still in it (rx 0.1 of the width)
  EXPECT_TRUE(r->Contains(0.65, 0.5));   // between the two
  EXPECT_TRUE(r->Contains(0.5, 0.65));
  EXPECT_FALSE(r->Contains(0.95, 0.5));  // outside the rect
}

TEST(RegionTest, EdgesAndBounds) {
  auto poly = PolygonZone({{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.3, 0.6}}).Compile();
  EXPECT_TRUE(poly->Contains(0.5, 0.2));  // on an edge
  EXPECT_TRUE(poly->Contains(0.8, 0.5));  // on the bounds' right side
  EXPECT_TRUE(poly->Contains(0.8, 0.8));  // on a corner
  EXPECT_FALSE(poly->Contains(0.25, 0.5));
  EXPECT_FALSE(poly->Contains(std::nextafter(0.8, 1.0), 0.5));

  auto rect = ZoneOf({Rect(0.2, 0.2, 0.4, 0.4)}).Compile();
  Box b = rect->bounds();
  EXPECT_TRUE(rect->Contains(b.x1, b.y1));
  EXPECT_TRUE(rect->Contains(b.x0, 0.4));
  EXPECT_FALSE(rect->Contains(b.x1 + 2e-12, 0.4));
  EXPECT_FALSE(rect->Contains(0.4, b.y0 - 2e-12));
  EXPECT_FALSE(rect->Contains(std::numeric_limits<double>::quiet_NaN(), 0.4));
}

TEST(RegionTest, PointsBeyondTheBoundsTryNoShape) {
  // The rect reaches 1.1, but the zone's bounds are clamped to the picture:
  // a point beyond the edge, which the rect itself would take, is refused
  // by the bounds before the rect is asked.
  auto out = ZoneOf({Rect(0.9, 0.4, 0.2, 0.2)}).Compile();
  EXPECT_TRUE(out->Contains(1.0, 0.5));
  EXPECT_FALSE(out->Contains(1.0 + 2e-12, 0.5));
  EXPECT_FALSE(out->Contains(1.05, 0.5));
}

TEST(RegionTest, EmptyAndMissingRegionsContainNothing) {
  auto none = Zone{}.Compile();
  EXPECT_FALSE(none->Contains(0, 0));
  EXPECT_EQ(none->bounds(), Box{});
  auto two_points = PolygonZone({{0, 0}, {1, 1}}).Compile();
  EXPECT_FALSE(two_points->Contains(0.5, 0.5));
  EXPECT_FALSE(two_points->Contains(0, 0));
  EXPECT_FALSE(ZoneOf({Typed("circle")}).Compile()->Contains(0, 0));

  EXPECT_FALSE(Contains(nullptr, 0.5, 0.5));
  EXPECT_EQ(BoundsOf(nullptr), Box{});
  EXPECT_EQ(ZoneOf(nullptr), Zone{});
  Zone z = ZoneOf({Rect(0.1, 0.1, 0.2, 0.2)}, {}, 1.5);
  RegionPtr r = z.Compile();
  EXPECT_TRUE(Contains(r.get(), 0.2, 0.2));
  EXPECT_EQ(ZoneOf(r.get()), z);
  EXPECT_EQ(r->zone().aspect, 1.5);
}

TEST(RegionTest, RectTurnedByNinetyDegreesAtSixteenNinths) {
  // Width 0.1 and height 0.2 around (0.5, 0.5): 0.2 / (16/9) = 0.1125 of the
  // width and 0.1 * 16/9 ~ 0.178 of the height.
  auto r = ZoneOf({Rect(0.45, 0.4, 0.1, 0.2, 90)}).Compile();
  EXPECT_TRUE(r->Contains(0.5 + 0.056, 0.5));
  EXPECT_FALSE(r->Contains(0.5 + 0.0565, 0.5));
  EXPECT_TRUE(r->Contains(0.5, 0.5 + 0.0885));
  EXPECT_FALSE(r->Contains(0.5, 0.5 + 0.0893));
  EXPECT_FALSE(r->Contains(0.5, 0.5 + 0.099));  // inside the unturned rect
}

TEST(RegionTest, RotatedEllipseAtTheZonesAspect) {
  // An ellipse turned by 90 degrees swaps its reach: rx 0.2 of the width at
  // aspect 2 becomes 0.4 of the height.
  auto r = ZoneOf({Ellipse(0.5, 0.5, 0.2, 0.1, 90)}, {}, 2).Compile();
  EXPECT_TRUE(r->Contains(0.5, 0.89));
  EXPECT_FALSE(r->Contains(0.5, 0.91));
  EXPECT_TRUE(r->Contains(0.54, 0.5));
  EXPECT_FALSE(r->Contains(0.56, 0.5));
}

TEST(RegionTest, ContainsAllocatesNothing) {
  auto r = ZoneOf({Rect(0.1, 0.1, 0.5, 0.5, 10), PolygonZone({{0.5, 0.5}, {0.9, 0.5}, {0.7, 0.9}}).include[0]},
                  {Ellipse(0.3, 0.3, 0.05, 0.05, 20)})
               .Compile();
  int inside = 0;
  testkit::alloc_counting = true;
  testkit::thread_allocs = 0;
  for (int i = 0; i <= 100; ++i) {
    for (int j = 0; j <= 100; ++j) inside += r->Contains(i / 100.0, j / 100.0);
  }
  testkit::alloc_counting = false;
  EXPECT_EQ(testkit::thread_allocs, 0u);
  EXPECT_GT(inside, 1000);
}

}  // namespace
}  // namespace tavrel::vision::geom
