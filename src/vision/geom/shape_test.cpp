#include "vision/geom/shape.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "vision/geom/geom_testing.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ShapeTest, DefaultAspectIsSixteenNinthsInDoublePrecision) {
  EXPECT_EQ(kDefaultAspect, 1.7777777777777777);
  EXPECT_EQ(Zone{}.AspectOr(), 1.7777777777777777);
  EXPECT_EQ(ZoneOf({}, {}, 1.25).AspectOr(), 1.25);
}

TEST(ShapeTest, LeastAreaSeparatesIncludeFromExcludeShapes) {
  const Shape just_enough = Rect(0.1, 0.1, 0.1, 0.1);
  const Shape just_below = Rect(0.1, 0.1, 0.1, 0.09999999);
  EXPECT_EQ(MessageOf([&] { ZoneOf({just_enough}).Validate(); }), "(no error)");
  EXPECT_EQ(MessageOf([&] { ZoneOf({just_below}).Validate(); }),
            "include[0]: a rect covers at least 1 % of the picture");
  // An exclude shape of a tenth of that passes; a little less fails.
  const Shape big = Rect(0, 0, 1, 1);
  EXPECT_EQ(MessageOf([&] { ZoneOf({big}, {Rect(0.1, 0.1, 0.1, 0.01)}).Validate(); }), "(no error)");
  EXPECT_EQ(MessageOf([&] { ZoneOf({big}, {Rect(0.1, 0.1, 0.1, 0.0099)}).Validate(); }),
            "exclude[0]: a rect covers at least 0.1 % of the picture");
}

TEST(ShapeTest, StickOutIsMeasuredOnRotatedBoundsAtTheZonesAspect) {
  // Centre (0.95, 0.5), height 0.2: width 0.5 reaches 1.2, width 0.7 reaches 1.3.
  EXPECT_EQ(MessageOf([] { Rect(0.7, 0.4, 0.5, 0.2).Validate(0, 0.01); }), "(no error)");
  EXPECT_EQ(MessageOf([] { Rect(0.6, 0.4, 0.7, 0.2).Validate(0, 0.01); }),
            "a rect may stick out of the picture by at most 0.25");
  // A tall thin rect at the right edge turned 90 degrees: its height 0.8
  // becomes 0.8 / aspect of the width, 0.45 at 16:9 (reaches 1.175) and 0.8
  // at 1:1 (reaches 1.35).
  const Shape tall = Rect(0.94, 0.1, 0.02, 0.8, 90);
  EXPECT_EQ(MessageOf([&] { tall.Validate(0, 0.01); }), "(no error)");
  EXPECT_EQ(MessageOf([&] { ZoneOf({tall}, {}, 1).Validate(); }),
            "include[0]: a rect may stick out of the picture by at most 0.25");
  EXPECT_EQ(MessageOf([&] { ZoneOf({Rect(0.94, 0.1, 0.02, 0.8)}, {}, 1).Validate(); }), "(no error)");
}

TEST(ShapeTest, ValidationEdgeCases) {
  Shape nan_cx = Rect(0.1, 0.1, 0.2, 0.2);
  nan_cx.cx = kNaN;  // a field rects do not use
  Shape polygon_rotation = Polygon({{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}});
  polygon_rotation.rotation = 720;  // never checked for polygons
  std::vector<Point> many;
  for (int i = 0; i < 33; ++i) {
    double t = 2 * std::numbers::pi * i / 33;
    many.push_back({0.5 + 0.4 * std::cos(t), 0.5 + 0.4 * std::sin(t)});
  }
  std::vector<Point> thirty_two(many.begin(), many.begin() + 32);
  struct Case {
    const char* name;
    Shape shape;
    const char* want;
  } cases[] = {
      {"rotation 360", Rect(0.4, 0.4, 0.2, 0.2, 360), "(no error)"},
      {"rotation -360", Rect(0.4, 0.4, 0.2, 0.2, -360), "(no error)"},
      {"rotation -360.5", Rect(0.4, 0.4, 0.2, 0.2, -360.5), "rotation is -360 to 360 degrees"},
      {"rotation 360.0000001", Ellipse(0.5, 0.5, 0.1, 0.1, 360.0000001), "rotation is -360 to 360 degrees"},
      {"NaN cx on a rect", nan_cx, "a rect has finite numbers only"},
      {"polygon rotation", polygon_rotation, "(no error)"},
      {"33 points", Polygon(many), "a polygon has 3 to 32 points"},
      {"32 points", Polygon(thirty_two), "(no error)"},
      {"bow-tie", Polygon({{0.1, 0.1}, {0.5, 0.5}, {0.5, 0.1}, {0.1, 0.5}}),
       "a polygon must not cross or touch itself"},
      {"repeated point", Polygon({{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.1}, {0.5, 0.5}}),
       "a polygon must not cross or touch itself"},
      {"last equals first", Polygon({{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.1}}),
       "a polygon must not cross or touch itself"},
      {"collinear triangle", Polygon({{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.9}}), "a polygon must not cross or touch itself"},
      {"spike out and back", Polygon({{0.1, 0.1}, {0.5, 0.1}, {0.9, 0.1}, {0.5, 0.1}, {0.5, 0.5}}),
       "a polygon must not cross or touch itself"},
      {"spike along the closing edge", Polygon({{0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}, {0.3, 0.5}}),
       "a polygon must not cross or touch itself"},
      {"corner touching an edge", Polygon({{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.5}, {0.5, 0.1}, {0.3, 0.5}}),
       "a polygon must not cross or touch itself"},
      {"straight corner is fine", Polygon({{0.1, 0.1}, {0.5, 0.1}, {0.9, 0.1}, {0.5, 0.5}}), "(no error)"},
      {"concave is fine", Polygon({{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.3}, {0.9, 0.9}, {0.1, 0.9}}), "(no error)"},
      {"ellipse reaching -0.25 exactly", Ellipse(0, 0, 0.25, 0.25), "(no error)"},
      {"ellipse reaching further", Ellipse(0, 0, 0.25, 0.2500001),
       "a ellipse may stick out of the picture by at most 0.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf([&] { c.shape.Validate(0, 0.01); }), c.want) << c.name;
}

TEST(ShapeTest, PolygonCountIsCheckedBeforeAnythingElse) {
  // A huge list full of NaN and crossings fails on its count at once, never
  // walking its edges.
  std::vector<Point> huge(200000, Point{kNaN, kNaN});
  EXPECT_EQ(MessageOf([&] { Polygon(huge).Validate(0, 0.01); }), "a polygon has 3 to 32 points");
}

TEST(ShapeTest, MeasuresOfEachType) {
  EXPECT_DOUBLE_EQ(Rect(0.1, 0.2, 0.3, 0.4).Area(), 0.12);
  EXPECT_DOUBLE_EQ(Ellipse(0.5, 0.5, 0.1, 0.2).Area(), std::numbers::pi * 0.02);
  EXPECT_DOUBLE_EQ(Polygon({{0, 0}, {1, 0}, {1, 1}}).Area(), 0.5);
  EXPECT_DOUBLE_EQ(Polygon({{0, 0}, {1, 1}, {1, 0}}).Area(), 0.5);
  EXPECT_EQ(Typed("circle").Area(), 0);
  EXPECT_EQ(Polygon({}).Bounds(0), Box{});
  EXPECT_EQ(Polygon({{0.2, 0.6}, {0.4, 0.2}}).Center(), (Point{0.30000000000000004, 0.4}));
  EXPECT_EQ(Rect(0.1, 0.2, 0.4, 0.2).Center(), (Point{0.30000000000000004, 0.30000000000000004}));

  // Turned by 90 degrees at 16:9: width 0.1, height 0.2 cover 0.2 / (16/9)
  // of the width and 0.1 * 16/9 of the height.
  Box b = Rect(0.45, 0.4, 0.1, 0.2, 90).Bounds(0);
  EXPECT_NEAR(b.x1 - b.x0, 0.1125, 1e-15);
  EXPECT_NEAR(b.y1 - b.y0, 0.1 * kDefaultAspect, 1e-15);
  // A circle on screen at 16:9 (ry = rx * aspect) has the same bounds at
  // any rotation.
  Box e0 = Ellipse(0.5, 0.5, 0.1, 0.1 * kDefaultAspect).Bounds(0);
  Box e1 = Ellipse(0.5, 0.5, 0.1, 0.1 * kDefaultAspect, 33).Bounds(0);
  EXPECT_NEAR(e0.x0, e1.x0, 1e-15);
  EXPECT_NEAR(e0.y1, e1.y1, 1e-15);
}

TEST(ShapeTest, OutlinesOfEachType) {
  auto r = Rect(0.2, 0.2, 0.4, 0.2).Outline(0, 1);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_NEAR(r[0].x, 0.2, 1e-15);
  EXPECT_NEAR(r[0].y, 0.2, 1e-15);
  EXPECT_NEAR(r[2].x, 0.6, 1e-15);
  EXPECT_NEAR(r[2].y, 0.4, 1e-15);
  auto turned = Rect(0.2, 0.2, 0.4, 0.2, 90).Outline(0, 1);
  // The unrotated top-left corner turns clockwise on screen to the top-right.
  EXPECT_NEAR(turned[0].x, 0.5, 1e-15);
  EXPECT_NEAR(turned[0].y, 0.1, 1e-15);
  auto e = Ellipse(0.5, 0.5, 0.2, 0.1).Outline(3, 1);
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[0], (Point{0.7, 0.5}));
  EXPECT_NEAR(e[2].x, 0.5, 1e-15);
  EXPECT_NEAR(e[2].y, 0.6, 1e-15);  // towards +y
  EXPECT_EQ(Ellipse(0.5, 0.5, 0.2, 0.1).Outline(40, 1).size(), 40u);
  EXPECT_TRUE(Typed("circle").Outline(32, 1).empty());
}

}  // namespace
}  // namespace tavrel::vision::geom
