#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vision/img/affine.h"
#include "vision/img/rect.h"

namespace tavrel::img {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RectTest, MeasuresAndCombinesBoxes) {
  const Rect a{10, 20, 30, 60};
  EXPECT_EQ(a.W(), 20);
  EXPECT_EQ(a.H(), 40);
  EXPECT_EQ(a.Area(), 800);
  EXPECT_EQ((Rect{5, 5, 1, 9}.Area()), 0);  // inverted: no area, W stays negative
  EXPECT_EQ((Rect{5, 5, 1, 9}.W()), -4);
  EXPECT_EQ(a.Center().x, 20);
  EXPECT_EQ(a.Center().y, 40);
  EXPECT_EQ(a.Intersect(Rect{25, 0, 100, 30}), (Rect{25, 20, 30, 30}));
  EXPECT_EQ(a.Intersect(Rect{40, 0, 50, 10}), (Rect{40, 20, 30, 10}));  // disjoint: inverted
  EXPECT_EQ(a.Scale(0.5f, 2), (Rect{5, 40, 15, 120}));
  EXPECT_EQ(a.Expand(0.25f), (Rect{5, 10, 35, 70}));
  EXPECT_EQ((Rect{-5, -1, 700, 50}.Clip(640, 360)), (Rect{0, 0, 640, 50}));
}

TEST(RectTest, IntersectionOverUnion) {
  struct Case {
    Rect a, b;
    float want;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0},  // two empty boxes: no union
      {{0, 0, 10, 10}, {5, 0, 15, 10}, 50.0f / 150.0f},
      {{0, 0, 10, 10}, {20, 20, 30, 30}, 0},
      {{10, 10, 0, 0}, {0, 0, 10, 10}, 0},    // inverted box
      {{0, 0, kNaN, 10}, {0, 0, 10, 10}, 0},  // NaN never counts as overlap
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(c.a.IoU(c.b), c.want) << c.a.x0 << "," << c.a.x1;
}

TEST(AffineTest, InvertsAndFallsBackToIdentityWhenSingular) {
  const Affine t{2, 1, 5, -1, 3, 7};
  const Affine inv = t.Invert();
  const Point p = t.Apply(3, -4);
  const Point back = inv.Apply(p.x, p.y);
  EXPECT_NEAR(back.x, 3, 1e-12);
  EXPECT_NEAR(back.y, -4, 1e-12);
  EXPECT_EQ((Affine{2, 4, 1, 1, 2, 9}.Invert()), Affine{});  // A*E = D*B
  EXPECT_EQ((Affine{0, 0, 1, 0, 0, 1}.Invert()), Affine{});
}

TEST(AffineTest, SimilarityFromPointsRecoversRotationScaleAndShift) {
  // dst = 2 * R(30 degrees) * src + (5, -3)
  const double a = 2 * std::cos(M_PI / 6), b = 2 * std::sin(M_PI / 6);
  const std::vector<Point> src = {{0, 0}, {10, 0}, {0, 10}, {7, 3}, {-2, 5}};
  std::vector<Point> dst;
  for (const Point& p : src) dst.push_back({a * p.x - b * p.y + 5, b * p.x + a * p.y - 3});
  dst.push_back({1000, 1000});  // beyond src.size(): ignored
  const Affine t = SimilarityFromPoints(src, dst);
  EXPECT_NEAR(t.a, a, 1e-12);
  EXPECT_NEAR(t.b, -b, 1e-12);
  EXPECT_NEAR(t.d, b, 1e-12);
  EXPECT_NEAR(t.e, a, 1e-12);
  EXPECT_NEAR(t.c, 5, 1e-12);
  EXPECT_NEAR(t.f, -3, 1e-12);
}

TEST(AffineTest, SimilarityOfDegeneratePointsIsTheIdentity) {
  const std::vector<Point> same = {{3, 4}, {3, 4}, {3, 4}};
  const std::vector<Point> dst = {{0, 0}, {1, 0}, {0, 1}};
  EXPECT_EQ(SimilarityFromPoints(same, dst), Affine{});
  EXPECT_EQ(SimilarityFromPoints({}, dst), Affine{});
  const std::vector<Point> too_few = {{0, 0}};
  EXPECT_EQ(SimilarityFromPoints(dst, too_few), Affine{});  // never reads past dst
}

}  // namespace
}  // namespace tavrel::img
