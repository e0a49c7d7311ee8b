// Boost.Geometry as an independent oracle on seeded random shapes: the point
// test, the outline's convex hull and polygon simplicity. Where our rules
// decide on their own (touching, collinear, on an edge), the difference is a
// row of the table at the end, never a tolerance in the random checks.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

// Boost's monotone chain trips GCC's maybe-uninitialized analysis in its own
// header; the warning is not about this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/multi_point.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include "vision/geom/geom_testing.h"
#include "vision/geom/outline.h"
#include "vision/geom/polygon.h"
#include "vision/geom/region.h"

namespace tavrel::vision::geom {
namespace {

namespace bg = boost::geometry;
using BPoint = bg::model::d2::point_xy<double>;
using BPolygon = bg::model::polygon<BPoint>;
using BLine = bg::model::linestring<BPoint>;

constexpr int kCases = 100000;

BPolygon ToBoost(const std::vector<Point>& pts) {
  BPolygon out;
  for (const Point& p : pts) bg::append(out.outer(), BPoint(p.x, p.y));
  bg::correct(out);
  return out;
}

BLine ClosedLine(const std::vector<Point>& pts) {
  BLine out;
  for (const Point& p : pts) out.emplace_back(p.x, p.y);
  out.emplace_back(pts[0].x, pts[0].y);
  return out;
}

// A simple polygon: corners at sorted random angles around a centre, each at
// its own radius (star-shaped, often concave).
std::vector<Point> StarPolygon(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> count(3, 32);
  std::uniform_real_distribution<double> unit(0, 1);
  int n = count(rng);
  std::vector<double> angles(n);
  for (double& a : angles) a = 2 * std::numbers::pi * unit(rng);
  std::sort(angles.begin(), angles.end());
  Point c{0.3 + 0.4 * unit(rng), 0.3 + 0.4 * unit(rng)};
  std::vector<Point> pts;
  for (double a : angles) {
    double r = 0.02 + 0.27 * unit(rng);
    pts.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  return pts;
}

TEST(BoostOracleTest, PointInPolygonAgreesAwayFromEdges) {
  std::mt19937_64 rng(5701);
  std::uniform_real_distribution<double> unit(0, 1);
  int compared = 0, inside = 0;
  for (int i = 0; i < kCases; ++i) {
    auto pts = StarPolygon(rng);
    BPolygon poly = ToBoost(pts);
    // A star whose angles leave a gap wider than half a turn can cross
    // itself; validation refuses those, and Boost must call the rest valid.
    if (SelfIntersects(pts)) continue;
    std::string why;
    ASSERT_TRUE(bg::is_valid(poly, why)) << why;
    auto region = PolygonZone(pts).Compile();
    Point p{unit(rng), unit(rng)};
    BPoint bp(p.x, p.y);
    if (bg::distance(bp, ClosedLine(pts)) <= 1e-9) continue;
    ++compared;
    bool ours = region->Contains(p.x, p.y);
    inside += ours;
    ASSERT_EQ(ours, bg::within(bp, poly)) << "case " << i << " point " << p.x << "," << p.y;
  }
  EXPECT_GT(compared, kCases * 95 / 100);
  EXPECT_GT(inside, compared / 20);  // both answers are exercised
}

std::vector<Point> GatheredOutlines(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> count(1, 8), kind(0, 2);
  const double aspects[] = {0, 0.25, 0.75, 1, 4.0 / 3, 2.5, 4};
  double aspect = aspects[std::uniform_int_distribution<int>(0, 6)(rng)];
  std::vector<Point> gathered;
  for (int n = count(rng); n > 0; --n) {
    Shape s;
    switch (kind(rng)) {
      case 0:
        s = testing::Rect(unit(rng), unit(rng), 0.01 + 0.3 * unit(rng), 0.01 + 0.3 * unit(rng), 720 * unit(rng) - 360);
        break;
      case 1:
        s = testing::Ellipse(unit(rng), unit(rng), 0.01 + 0.2 * unit(rng), 0.01 + 0.2 * unit(rng),
                             720 * unit(rng) - 360);
        break;
      default: s = Polygon(StarPolygon(rng));
    }
    auto pts = s.Outline(static_cast<int>(kOutlinePoints), aspect);
    gathered.insert(gathered.end(), pts.begin(), pts.end());
  }
  return gathered;
}

TEST(BoostOracleTest, ConvexHullOfGatheredOutlinesAgrees) {
  std::mt19937_64 rng(5702);
  for (int i = 0; i < kCases; ++i) {
    auto gathered = GatheredOutlines(rng);
    auto ours = ConvexHull(gathered);
    bg::model::multi_point<BPoint> mp;
    for (const Point& p : gathered) mp.emplace_back(p.x, p.y);
    BPolygon hull;
    bg::convex_hull(mp, hull);
    // Boost closes the ring and turns it the other way round; start it at
    // our first point and compare the corners exactly.
    std::vector<Point> theirs;
    for (const BPoint& p : hull.outer()) theirs.push_back({p.x(), p.y()});
    theirs.pop_back();
    std::reverse(theirs.begin(), theirs.end());
    auto start = std::find(theirs.begin(), theirs.end(), ours.at(0));
    ASSERT_NE(start, theirs.end()) << "case " << i;
    std::rotate(theirs.begin(), start, theirs.end());
    ASSERT_EQ(ours, theirs) << "case " << i;
  }
}

TEST(BoostOracleTest, SelfIntersectionAgreesWithSimplicity) {
  std::mt19937_64 rng(5703);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> count(3, 10);
  int crossing = 0;
  for (int i = 0; i < kCases; ++i) {
    std::vector<Point> pts(count(rng));
    for (Point& p : pts) p = {unit(rng), unit(rng)};
    bool ours = SelfIntersects(pts);
    crossing += ours;
    ASSERT_EQ(ours, !bg::is_simple(ClosedLine(pts))) << "case " << i;
  }
  // Random polygons cross mostly, but not only.
  EXPECT_GT(crossing, kCases / 2);
  EXPECT_LT(crossing, kCases);
}

// The cases where our exact rules and Boost's answers are compared by hand:
// agreement is checked too, so a change on either side shows here.
TEST(BoostOracleTest, DegenerateCasesDecidedByOurRules) {
  struct Case {
    const char* name;
    std::vector<Point> pts;
    bool ours_touches;
    bool boost_simple;
  } cases[] = {
      {"straight corner (collinear, same way)", {{0.1, 0.1}, {0.5, 0.1}, {0.9, 0.1}, {0.5, 0.5}}, false, true},
      {"spike out and back", {{0.1, 0.1}, {0.5, 0.1}, {0.9, 0.1}, {0.5, 0.1}, {0.5, 0.5}}, true, false},
      {"collinear triangle", {{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.9}}, true, false},
      {"corner on another edge", {{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.5}, {0.5, 0.1}, {0.3, 0.5}}, true, false},
      {"two corners on one point",
       {{0.1, 0.1}, {0.5, 0.3}, {0.9, 0.1}, {0.9, 0.5}, {0.5, 0.3}, {0.1, 0.5}},
       true,
       false},
      {"repeated point", {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.1}, {0.5, 0.5}}, true, false},
      // A ring written closed: we count the repeat as touching; Boost takes
      // it for the ring's closing point.
      {"last equals first", {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.1}}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelfIntersects(c.pts), c.ours_touches) << c.name;
    BLine line = ClosedLine(c.pts);
    if (c.pts.front() == c.pts.back()) line.pop_back();
    EXPECT_EQ(bg::is_simple(line), c.boost_simple) << c.name;
  }

  // On the edge: ours inside, Boost's within outside (its boundary is not
  // within), covered_by inside.
  std::vector<Point> square{{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}};
  auto region = PolygonZone(square).Compile();
  BPolygon poly = ToBoost(square);
  for (Point p : {Point{0.5, 0.2}, Point{0.8, 0.8}, Point{0.2, 0.5}}) {
    EXPECT_TRUE(region->Contains(p.x, p.y));
    EXPECT_FALSE(bg::within(BPoint(p.x, p.y), poly));
    EXPECT_TRUE(bg::covered_by(BPoint(p.x, p.y), poly));
  }
  // Collinear points on the hull: both drop them.
  auto hull = ConvexHull({{0, 0}, {0.5, 0}, {1, 0}, {1, 1}});
  bg::model::multi_point<BPoint> mp{{0, 0}, {0.5, 0}, {1, 0}, {1, 1}};
  BPolygon bhull;
  bg::convex_hull(mp, bhull);
  EXPECT_EQ(hull.size(), 3u);
  EXPECT_EQ(bhull.outer().size(), 4u);  // three corners and the closing point
}

}  // namespace
}  // namespace tavrel::vision::geom
