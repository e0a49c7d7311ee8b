// Every message of zone geometry, each from an input that produces it. The
// texts reach API users as they stand, so they are compared byte for byte.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vision/geom/geom_testing.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct MessageCase {
  const char* operation;
  std::function<void()> produce;
  const char* want;
};

std::vector<Point> Square() { return {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}}; }

Zone OneRect() { return ZoneOf({Rect(0.1, 0.1, 0.5, 0.5)}); }

TEST(MessagesTest, EachMessageComesFromItsInput) {
  const std::vector<MessageCase> cases = {
      {"shape read", [] { Shape::Parse("[1]"); }, "a shape is an object with a type"},
      {"shape read", [] { Shape::Parse(R"({"x":1})"); }, "a shape has a type: rect, ellipse or polygon"},
      {"shape read", [] { Shape::Parse(R"({"type":"circle"})"); }, "a shape is a rect, an ellipse or a polygon"},
      {"shape validate", [] { Typed("circle").Validate(0, 0); }, "a shape is a rect, an ellipse or a polygon"},
      {"shape write", [] { Typed("circle").ToJson(); }, "a shape is a rect, an ellipse or a polygon"},
      {"shape read", [] { Shape::Parse(R"({"type":"ellipse","cx":0.5,"cy":0.5,"rx":0.1,"ry":0.1,"x":1})"); },
       "a ellipse has only the keys type, [cx cy rx ry]"},
      {"shape read", [] { Shape::Parse(R"({"type":"polygon"})"); }, "a polygon needs [points]"},
      {"shape read", [] { Shape::Parse(R"({"type":"rect","x":"1","y":0,"w":1,"h":1})"); }, "x of a rect is a number"},
      {"points", [] { DecodePoints("{}"); }, "points are [[x, y], \u2026]"},
      {"points", [] { DecodePoints("[[1,2,3]]"); }, "a point is [x, y]"},
      {"shape write", [] { Typed("polygon", kNaN).ToJson(); }, "a shape has finite numbers only"},
      {"shape write",
       [] {
         Polygon({{kNaN, 0}}).ToJson();
       },
       "a polygon has finite numbers only"},
      {"polygon validate",
       [] {
         Polygon({{0.1, 0.1}, {0.5, INFINITY}, {0.5, 0.5}}).Validate(0, 0);
       },
       "a polygon has finite numbers only"},
      {"rect validate", [] { Ellipse(0.5, 0.5, 0.1, 0.1, kNaN).Validate(0, 0); }, "a ellipse has finite numbers only"},
      {"rect validate", [] { Rect(0.1, 0.1, 0, 0.2).Validate(0, 0); }, "a rect has w and h above 0"},
      {"ellipse validate", [] { Ellipse(0.5, 0.5, 0.1, -0.1).Validate(0, 0); }, "an ellipse has rx and ry above 0"},
      {"rect validate", [] { Rect(0.4, 0.4, 0.2, 0.2, 360.0000001).Validate(0, 0); },
       "rotation is -360 to 360 degrees"},
      {"rect validate", [] { Rect(0.95, 0.4, 0.2, 0.2).Validate(0, 0); },
       "a rect has its centre within the picture (0..1)"},
      {"rect validate", [] { Ellipse(0.9, 0.5, 0.4, 0.1).Validate(0, 0); },
       "a ellipse may stick out of the picture by at most 0.25"},
      {"shape validate", [] { Rect(0.1, 0.1, 0.1, 0.05).Validate(0, 0.01); },
       "a rect covers at least 1 % of the picture"},
      {"polygon validate",
       [] {
         Polygon({{0.1, 0.1}, {0.5, 0.1}}).Validate(0, 0);
       },
       "a polygon has 3 to 32 points"},
      {"polygon validate",
       [] {
         Polygon({{0.1, 0.1}, {1.5, 0.1}, {0.5, 0.5}}).Validate(0, 0);
       },
       "polygon points are within the picture (0..1)"},
      {"polygon validate",
       [] {
         Polygon({{0.1, 0.1}, {0.5, 0.5}, {0.5, 0.1}, {0.1, 0.5}}).Validate(0, 0);
       },
       "a polygon must not cross or touch itself"},
      {"zone validate",
       [] {
         Zone z = OneRect();
         z.aspect = 0.2499;
         z.Validate();
       },
       "aspect (width / height of the camera picture) is 0.25 to 4"},
      {"zone validate", [] { Zone{}.Validate(); }, "a zone has 1 to 8 include shapes"},
      {"zone validate",
       [] {
         Zone z = OneRect();
         z.exclude.assign(9, Rect(0.2, 0.2, 0.1, 0.1));
         z.Validate();
       },
       "a zone has at most 8 exclude shapes"},
      {"zone validate",
       [] {
         ZoneOf({Rect(0.1, 0.1, 0.5, 0.5), Polygon(Square()), Polygon({})}).Validate();
       },
       "include[2]: a polygon has 3 to 32 points"},
      {"zone validate", [] { ZoneOf({Rect(0.1, 0.1, 0.5, 0.5)}, {Rect(0.2, 0.2, 0.01, 0.01)}).Validate(); },
       "exclude[0]: a rect covers at least 0.1 % of the picture"},
      {"line read", [] { Line::Parse("null"); }, "a line is {a, b, direction}"},
      {"line read", [] { Line::Parse(R"({"a":[0,0],"b":[1,1],"side":"left"})"); },
       "a line has only the keys a, b, direction"},
      {"line read", [] { Line::Parse(R"({"a":[0,0]})"); }, "a line needs a and b"},
      {"line read", [] { Line::Parse(R"({"a":[0.1],"b":[1,1]})"); }, "a and b of a line are [x, y]"},
      {"line read", [] { Line::Parse(R"({"a":[0,0],"b":[1,1],"direction":1})"); },
       "a line's direction is a_to_b, b_to_a or both"},
      {"line validate",
       [] {
         Line{{0, 0}, {1, 1}, "left"}.Validate();
       },
       "a line's direction is a_to_b, b_to_a or both"},
      {"line validate",
       [] {
         Line{{0, 0}, {1, kNaN}}.Validate();
       },
       "a line has finite numbers only"},
      {"line validate",
       [] {
         Line{{0, 0}, {1, 1.5}}.Validate();
       },
       "line points are within the picture (0..1)"},
      {"line validate",
       [] {
         Line{{0.5, 0.5}, {0.5, 0.5}}.Validate();
       },
       "a line has two different points"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageOf(c.produce), c.want) << c.operation;
  }
}

TEST(MessagesTest, ErrorTextIsTheMessageExactly) {
  try {
    Shape::Parse("[]");
    FAIL() << "no error";
  } catch (const tavrel::Error& e) {
    EXPECT_STREQ(e.what(), "a shape is an object with a type");
    EXPECT_EQ(e.kind(), "geom.Error");
  }
}

}  // namespace
}  // namespace tavrel::vision::geom
