#include "vision/geom/polygon.h"

#include <random>

#include <gtest/gtest.h>

namespace tavrel::vision::geom {
namespace {

// The banded test must give exactly the plain walk's answer, also on
// corners, on edges, on band borders and for polygons that cross
// themselves; grid coordinates make those cases common.
TEST(PolygonTest, BandedAnswersExactlyAsThePlainWalk) {
  std::mt19937_64 rng(5704);
  std::uniform_int_distribution<int> count(3, 40), grid(0, 16);
  std::uniform_real_distribution<double> unit(-0.1, 1.1);
  int64_t inside = 0, total = 0;
  for (int c = 0; c < 20000; ++c) {
    bool on_grid = c % 2 == 0;
    auto coord = [&] { return on_grid ? grid(rng) / 16.0 : unit(rng); };
    std::vector<Point> pts(count(rng));
    for (Point& p : pts) p = {coord(), coord()};
    BandedPolygon banded(pts);
    for (int k = 0; k < 50; ++k) {
      // Corners themselves, points on edges, and anywhere.
      Point p{coord(), coord()};
      if (k % 5 == 0) p = pts[k % pts.size()];
      if (k % 5 == 1) {
        const Point& a = pts[k % pts.size()];
        const Point& b = pts[(k + 1) % pts.size()];
        p = {(a.x + b.x) / 2, (a.y + b.y) / 2};
      }
      bool want = InPolygon(pts, p.x, p.y);
      ASSERT_EQ(banded.Contains(p.x, p.y), want) << "case " << c << " point " << k;
      inside += want;
      ++total;
    }
  }
  EXPECT_GT(inside, total / 5);
  EXPECT_LT(inside, total * 4 / 5);
}

TEST(PolygonTest, FlatAndEmptyPolygons) {
  BandedPolygon flat({{0.1, 0.5}, {0.9, 0.5}, {0.5, 0.5}});
  EXPECT_TRUE(flat.Contains(0.3, 0.5));  // on an edge
  EXPECT_FALSE(flat.Contains(0.3, 0.50001));
  EXPECT_FALSE(BandedPolygon().Contains(0, 0));
  EXPECT_FALSE(BandedPolygon({{0, 0}, {1, 0}, {0, 1}}).Contains(std::nan(""), 0.1));
}

}  // namespace
}  // namespace tavrel::vision::geom
