#include "vision/geom/line.h"

#include <gtest/gtest.h>

#include "vision/geom/geom_testing.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

TEST(LineTest, ReadsWithDirectionBothByDefault) {
  Line l = Line::Parse(R"({"a":[0.1,0.5],"b":[0.9,0.5]})");
  EXPECT_EQ(l, (Line{{0.1, 0.5}, {0.9, 0.5}, "both"}));
  EXPECT_EQ(Line::Parse(R"({"b":[1,0], "a": [0,1] ,"direction":"a_to_b"})"), (Line{{0, 1}, {1, 0}, "a_to_b"}));
  // A null direction reads as the empty text, which validation refuses.
  Line empty = Line::Parse(R"({"a":[0,0],"b":[1,1],"direction":null})");
  EXPECT_EQ(empty.direction, "");
  EXPECT_EQ(MessageOf([&] { empty.Validate(); }), "a line's direction is a_to_b, b_to_a or both");
}

TEST(LineTest, ReadingRulesInOrder) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", "a line is {a, b, direction}"},
      {R"({"a":[0,0],"b":[1,1],"c":1})", "a line has only the keys a, b, direction"},
      {R"({"b":[1,1]})", "a line needs a and b"},
      {R"({"a":[0.1],"b":[1,1]})", "a and b of a line are [x, y]"},
      {R"({"a":[0,0],"b":[1,1,1]})", "a and b of a line are [x, y]"},
      {R"({"a":null,"b":[1,1]})", "a and b of a line are [x, y]"},
      {R"({"a":[[0,0]],"b":[1,1]})", "a and b of a line are [x, y]"},
      {R"({"a":[0,"0"],"b":[1,1]})", "a and b of a line are [x, y]"},
      {R"({"a":[0,1e400],"b":[1,1]})", "a and b of a line are [x, y]"},
      {R"({"a":{},"b":[1,1]})", "a and b of a line are [x, y]"},
      {R"({"a":[0,0],"b":[1,1],"direction":["both"]})", "a line's direction is a_to_b, b_to_a or both"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf([&] { Line::Parse(c.text); }), c.want) << c.text;
}

TEST(LineTest, ValidationChecksAThenBThenDistinctThenDirection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Line line;
    const char* want;
  } cases[] = {
      {{{0, 0}, {1, 1}, "a_to_b"}, "(no error)"},
      {{{1.5, 0}, {nan, 1}, "both"}, "line points are within the picture (0..1)"},
      {{{0, 0}, {nan, 1}, "both"}, "a line has finite numbers only"},
      {{{0.5, 0.5}, {0.5, 0.5}, "sideways"}, "a line has two different points"},
      {{{0.5, 0.5}, {0.5, 0.6}, ""}, "a line's direction is a_to_b, b_to_a or both"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf([&] { c.line.Validate(); }), c.want) << c.line.ToJson();
}

TEST(LineTest, CrossingsCountByDirection) {
  Line l{{0, 0.5}, {1, 0.5}, "a_to_b"};
  int above = l.Side(0.5, 0.4), below = l.Side(0.5, 0.6), on = l.Side(0.5, 0.5);
  EXPECT_EQ(above, -1);
  EXPECT_EQ(below, 1);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(l.Side(0.5, std::numeric_limits<double>::quiet_NaN()), 0);
  struct Case {
    const char* direction;
    int before, after;
    bool keeps;
  } cases[] = {
      {"a_to_b", -1, 1, true},  {"a_to_b", 1, -1, false}, {"b_to_a", 1, -1, true}, {"b_to_a", -1, 1, false},
      {"both", -1, 1, true},    {"both", 1, -1, true},    {"both", 1, 1, false},   {"a_to_b", 0, 1, false},
      {"a_to_b", -1, 0, false}, {"both", 0, 1, false},    {"both", -1, 0, false},  {"", -1, 1, true},
  };
  for (const auto& c : cases) {
    l.direction = c.direction;
    EXPECT_EQ(l.Keeps(c.before, c.after), c.keeps) << c.direction << " " << c.before << "->" << c.after;
  }
}

TEST(LineTest, LegacyFormAndWriting) {
  Line l{{0.1, 0.2}, {0.3, 0.4}, "a_to_b"};
  EXPECT_EQ(l.Legacy().side, "right");
  EXPECT_EQ(l.Legacy().points, (std::vector<Point>{{0.1, 0.2}, {0.3, 0.4}}));
  l.direction = "b_to_a";
  EXPECT_EQ(l.Legacy().side, "left");
  l.direction = "both";
  EXPECT_EQ(l.Legacy().side, "");
  EXPECT_EQ(l.ToJson(), R"({"a":[0.1,0.2],"b":[0.3,0.4],"direction":"both"})");
  EXPECT_EQ(Line::Parse(l.ToJson()), l);
  l.b.y = std::numeric_limits<double>::infinity();
  EXPECT_EQ(MessageOf([&] { l.ToJson(); }), "a line has finite numbers only");
}

}  // namespace
}  // namespace tavrel::vision::geom
