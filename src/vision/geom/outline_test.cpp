#include "vision/geom/outline.h"

#include <gtest/gtest.h>

#include "vision/geom/geom_testing.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

double Shoelace(const std::vector<Point>& pts) {
  double sum = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const Point& p = pts[i];
    const Point& q = pts[(i + 1) % pts.size()];
    sum += p.x * q.y - q.x * p.y;
  }
  return sum;
}

TEST(OutlineTest, ALonePolygonIsKeptAsDrawnRounded) {
  std::vector<Point> concave{{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.3333333333}, {0.9, 0.9}, {0.1, 0.9}};
  Zone z = PolygonZone(concave);
  z.exclude.push_back(Rect(0.2, 0.2, 0.1, 0.1));
  std::vector<Point> want = concave;
  want[2].y = 0.333333;
  EXPECT_EQ(z.Outline(), want);
  // Halves go away from zero.
  EXPECT_EQ(PolygonZone({{0.0000005, 0.0000015}, {0.1, 0.1}, {0.2, 0.0}}).Outline()[0], (Point{0.000001, 0.000002}));
  EXPECT_EQ(RoundMicro(-0.0000025), -0.000003);
}

TEST(OutlineTest, OtherZonesAreTheClippedHull) {
  // A rect sticking out of the right edge is cut at it.
  auto clipped = ZoneOf({Rect(0.8, 0.4, 0.4, 0.2)}, {}, 1).Outline();
  EXPECT_EQ(clipped, (std::vector<Point>{{0.8, 0.4}, {1, 0.4}, {1, 0.6}, {0.8, 0.6}}));
  // Two separate rects: the hull around both, from the smallest x, with a
  // positive shoelace sum.
  auto two = ZoneOf({Rect(0.1, 0.1, 0.2, 0.2), Rect(0.6, 0.6, 0.2, 0.2)}, {}, 1).Outline();
  EXPECT_EQ(two, (std::vector<Point>{{0.1, 0.1}, {0.3, 0.1}, {0.8, 0.6}, {0.8, 0.8}, {0.6, 0.8}, {0.1, 0.3}}));
  EXPECT_GT(Shoelace(two), 0);
  // An ellipse alone: its 32 samples, none of them inside the hull.
  auto ellipse = ZoneOf({Ellipse(0.5, 0.5, 0.3, 0.2, 15)}).Outline();
  EXPECT_EQ(ellipse.size(), 32u);
  // Eight ellipses gather 256 samples; at most 32 stay.
  std::vector<Shape> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(Ellipse(0.1 + 0.1 * i, 0.2 + 0.08 * i, 0.05, 0.1, 10.0 * i));
  auto many = ZoneOf(eight).Outline();
  EXPECT_LE(many.size(), 32u);
  EXPECT_GT(many.size(), 20u);
  for (const Point& p : many) {
    EXPECT_TRUE(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1);
  }
  EXPECT_TRUE(Zone{}.Outline().empty());
}

TEST(OutlineTest, HullAndClippingCorners) {
  // Collinear points and exact duplicates go; fewer than three distinct
  // points come back sorted.
  EXPECT_EQ(ConvexHull({{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 0.5}}),
            (std::vector<Point>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
  EXPECT_EQ(ConvexHull({{1, 1}, {0, 0}, {1, 1}}), (std::vector<Point>{{0, 0}, {1, 1}}));
  // A hull entirely outside the picture clips to nothing.
  EXPECT_TRUE(ClipUnit({{1.1, 0.1}, {1.5, 0.1}, {1.5, 0.5}}).empty());
  // A triangle over a corner gains the corner's crossings, the corner once
  // from each side (the outline drops the repeat after rounding).
  auto corner = ClipUnit({{-0.5, 0.5}, {0.5, -0.5}, {0.5, 0.5}});
  EXPECT_EQ(corner, (std::vector<Point>{{0, 0.5}, {0, 0}, {0, 0}, {0.5, 0}, {0.5, 0.5}}));
  EXPECT_EQ(ZoneOf({Polygon({{-0.5, 0.5}, {0.5, -0.5}, {0.5, 0.5}}), Polygon({{0.4, 0.4}, {0.45, 0.4}, {0.45, 0.45}})})
                .Outline(),
            (std::vector<Point>{{0, 0.5}, {0, 0}, {0.5, 0}, {0.5, 0.5}}));
}

TEST(OutlineTest, SameOutlineWithinATenThousandth) {
  std::vector<Point> a{{0.1, 0.1}, {0.5, 0.1}, {0.3, 0.4}};
  auto shifted = [&](double d) {
    auto out = a;
    for (Point& p : out) p = {p.x + d, p.y - d};
    return out;
  };
  EXPECT_TRUE(SameOutline(a, a));
  EXPECT_TRUE(SameOutline(a, shifted(0.00005)));
  EXPECT_FALSE(SameOutline(a, shifted(0.0002)));
  EXPECT_FALSE(SameOutline(a, {a[0], a[1]}));
  EXPECT_FALSE(SameOutline(a, shifted(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace tavrel::vision::geom
