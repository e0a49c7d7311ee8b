#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vision/geom/geom_testing.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

TEST(ShapeJsonTest, WritesTheTypesKeysInOrderWithoutSpaces) {
  EXPECT_EQ(Rect(0.25, 0.00005, 1e6, 1234567).ToJson(),
            R"({"type":"rect","x":0.25,"y":5e-05,"w":1e+06,"h":1.234567e+06})");
  EXPECT_EQ(Rect(0.1, 0.2, 0.3, 0.4, -360).ToJson(),
            R"({"type":"rect","x":0.1,"y":0.2,"w":0.3,"h":0.4,"rotation":-360})");
  EXPECT_EQ(Ellipse(0.5, 0.5, 0.1, 0.2, 12.5).ToJson(),
            R"({"type":"ellipse","cx":0.5,"cy":0.5,"rx":0.1,"ry":0.2,"rotation":12.5})");
  EXPECT_EQ(Polygon({{0.5, 0.25}, {1, 0}}).ToJson(), R"({"type":"polygon","points":[[0.5,0.25],[1.0,0.0]]})");
  EXPECT_EQ(Polygon({}).ToJson(), R"({"type":"polygon","points":[]})");
  // Numbers a type does not use are not written but must still be finite.
  Shape stray = Rect(0.1, 0.1, 0.2, 0.2);
  stray.cx = 7;
  EXPECT_EQ(stray.ToJson(), R"({"type":"rect","x":0.1,"y":0.1,"w":0.2,"h":0.2})");
}

TEST(ShapeJsonTest, FailedWriteLeavesTheOutputAlone) {
  std::string out = "kept";
  Shape bad = Polygon({{0.1, 0.1}, {0.2, std::numeric_limits<double>::infinity()}});
  EXPECT_THROW(bad.AppendJson(out), Error);
  EXPECT_EQ(out, "kept");
}

TEST(ShapeJsonTest, ReadsWhatItWrites) {
  for (const Shape& s : {Rect(0.1, 0.2, 0.3, 0.4, 45), Rect(0.00005, 1e-320, 123456, 0.1), Ellipse(0.5, 0.5, 0.1, 0.2),
                         Polygon({{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.7}}), Polygon({})}) {
    EXPECT_EQ(Shape::Parse(s.ToJson()), s) << s.ToJson();
  }
}

TEST(ShapeJsonTest, ReadingRulesInOrder) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"type":"rect","x":0.1,"y":0.1,"w":0.2})", "a rect needs [x y w h]"},
      {R"({"type":"rect","x":0.1,"y":0.1,"w":0.2,"h":0.2,"cx":0.5})", "a rect has only the keys type, [x y w h]"},
      // Unknown keys are found before missing ones.
      {R"({"type":"rect","cx":0.5})", "a rect has only the keys type, [x y w h]"},
      {R"({"type":"polygon","points":[[0,0],[1,0],[1,1]],"rotation":5})", "a polygon has only the keys type, [points]"},
      {R"({"type":"circle","x":1})", "a shape is a rect, an ellipse or a polygon"},
      {R"({"type":"Rect"})", "a shape is a rect, an ellipse or a polygon"},
      {R"({"type":null})", "a shape is a rect, an ellipse or a polygon"},
      {R"({"type":""})", "a shape is a rect, an ellipse or a polygon"},
      {R"({"type":1})", "a shape has a type: rect, ellipse or polygon"},
      {R"({"type":["rect"]})", "a shape has a type: rect, ellipse or polygon"},
      {"null", "a shape is an object with a type"},
      {R"("rect")", "a shape is an object with a type"},
      {R"({"type":"rect","x":"1","y":0.1,"w":0.2,"h":0.2})", "x of a rect is a number"},
      {R"({"type":"rect","x":0.1,"y":0.1,"w":0.2,"h":null})", "h of a rect is a number"},
      {R"({"type":"rect","x":0.1,"y":0.1,"w":true,"h":0.2})", "w of a rect is a number"},
      {R"({"type":"ellipse","cx":0.5,"cy":0.5,"rx":0.1,"ry":0.1,"rotation":null})",
       "rotation of a ellipse is a number"},
      {R"({"type":"ellipse","cx":1e400,"cy":0.5,"rx":0.1,"ry":0.1})", "cx of a ellipse is a number"},
      {R"({"type":"ellipse","cx":0.5,"cy":-1E+309,"rx":0.1,"ry":0.1})", "cy of a ellipse is a number"},
      {R"({"type":"polygon","points":null})", "points are [[x, y], \u2026]"},
      {R"({"type":"polygon","points":[1,2]})", "points are [[x, y], \u2026]"},
      {R"({"type":"polygon","points":[[1,2],null]})", "points are [[x, y], \u2026]"},
      {R"({"type":"polygon","points":[[1,null]]})", "a point is [x, y]"},
      {R"({"type":"polygon","points":[["0.1",0.2]]})", "a point is [x, y]"},
      {R"({"type":"polygon","points":[[1e999,0.2]]})", "a point is [x, y]"},
      {R"({"type":"polygon","points":[[1]]})", "a point is [x, y]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf([&] { Shape::Parse(c.text); }), c.want) << c.text;
}

TEST(ShapeJsonTest, ReadsEdgeNumbers) {
  Shape s = Shape::Parse(R"({"type":"rect","x":-0.0,"y":1e-320,"w":5e-05,"h":1E2,"rotation":360})");
  EXPECT_TRUE(std::signbit(s.x));
  EXPECT_EQ(s.y, 1e-320);
  EXPECT_EQ(s.w, 0.00005);
  EXPECT_EQ(s.h, 100);
  EXPECT_EQ(s.rotation, 360);
  // Underflow to 0 fits a double; only overflow is refused.
  EXPECT_EQ(Shape::Parse(R"({"type":"rect","x":1e-400,"y":0,"w":1,"h":1})").x, 0);
  // Overflowing numbers are found outside strings only, escaped quotes
  // included: the text in the string is left as it is.
  EXPECT_EQ(MessageOf([] { Shape::Parse(R"({"type":"rect","x":1e400,"y":"\"1e999\"","w":1,"h":1})"); }),
            "x of a rect is a number");
  EXPECT_EQ(MessageOf([] { Shape::Parse(R"({"type":"rect\"1e999","x":1e400})"); }),
            "a shape is a rect, an ellipse or a polygon");
  // A string that looks like an overflowing number stays a string.
  EXPECT_EQ(MessageOf([] { Shape::Parse(R"({"type":"rect","x":"1e400","y":0,"w":1,"h":1})"); }),
            "x of a rect is a number");
}

TEST(ShapeJsonTest, DuplicateKeysTakeTheLastValue) {
  Shape s = Shape::Parse(R"({"type":"circle","type":"rect","x":"bad","x":0.3,"y":0.1,"w":0.2,"h":0.2})");
  EXPECT_EQ(s, Rect(0.3, 0.1, 0.2, 0.2));
  EXPECT_EQ(MessageOf([] { Shape::Parse(R"({"type":"rect","x":0.3,"x":"bad","y":0.1,"w":0.2,"h":0.2})"); }),
            "x of a rect is a number");
}

TEST(ShapeJsonTest, ReadingReplacesTheWholeShapeOrNothing) {
  Shape target = Rect(0.1, 0.1, 0.2, 0.2);
  target.cx = 3;
  target.points = {{1, 1}};
  target = Shape::Parse(R"({"type":"ellipse","cx":0.5,"cy":0.4,"rx":0.1,"ry":0.2})");
  EXPECT_EQ(target, Ellipse(0.5, 0.4, 0.1, 0.2));  // x, w, points all reset
  const Shape before = target;
  EXPECT_THROW(target = Shape::Parse(R"({"type":"rect","x":0.1,"y":0.1,"w":0.2,"h":"0.2"})"), Error);
  EXPECT_EQ(target, before);
}

TEST(ShapeJsonTest, TextThatIsNotJsonFailsWithTheReadersMessage) {
  std::string deep(100, '[');
  std::string msg = MessageOf([&] { Shape::Parse(R"({"type":"polygon","points":)" + deep); });
  EXPECT_EQ(msg.rfind("json: nested deeper than 64 levels", 0), 0u) << msg;
  EXPECT_EQ(MessageOf([] { Shape::Parse(R"({"type":"rect"} x)"); }).rfind("json: ", 0), 0u);
  EXPECT_EQ(MessageOf([] { Shape::Parse(""); }).rfind("json: ", 0), 0u);
  // An overflowing number does not hide a syntax fault elsewhere.
  EXPECT_EQ(MessageOf([] { Shape::Parse(R"({"type":"rect","x":1e400,})"); }).rfind("json: ", 0), 0u);
}

TEST(ShapeJsonTest, ReadsAMebibytePointList) {
  std::string text = R"({"type":"polygon","points":[)";
  size_t count = 0;
  while (text.size() < (1u << 20)) {
    if (count++ > 0) text += ',';
    text += "[0.123456,0.654321]";
  }
  text += "]}";
  Shape s = Shape::Parse(text);
  EXPECT_EQ(s.points.size(), count);
  EXPECT_EQ(MessageOf([&] { s.Validate(0, 0.01); }), "a polygon has 3 to 32 points");
}

}  // namespace
}  // namespace tavrel::vision::geom
