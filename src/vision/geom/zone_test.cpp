#include "vision/geom/zone.h"

#include <limits>

#include <gtest/gtest.h>

#include "vision/geom/geom_testing.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

TEST(ZoneTest, ValidationOrder) {
  const Shape ok = Rect(0.1, 0.1, 0.5, 0.5);
  const Shape tiny = Rect(0.1, 0.1, 0.01, 0.01);
  struct Case {
    const char* name;
    Zone zone;
    const char* want;
  } cases[] = {
      {"aspect 0 stands for 16:9", ZoneOf({ok}, {}, 0), "(no error)"},
      {"aspect 0.25", ZoneOf({ok}, {}, 0.25), "(no error)"},
      {"aspect 4", ZoneOf({ok}, {}, 4), "(no error)"},
      {"aspect 0.2499", ZoneOf({ok}, {}, 0.2499), "aspect (width / height of the camera picture) is 0.25 to 4"},
      {"aspect 4.0001", ZoneOf({ok}, {}, 4.0001), "aspect (width / height of the camera picture) is 0.25 to 4"},
      {"aspect NaN", ZoneOf({ok}, {}, std::numeric_limits<double>::quiet_NaN()),
       "aspect (width / height of the camera picture) is 0.25 to 4"},
      {"aspect before counts", ZoneOf({}, {}, -1), "aspect (width / height of the camera picture) is 0.25 to 4"},
      {"nine includes", ZoneOf(std::vector<Shape>(9, ok)), "a zone has 1 to 8 include shapes"},
      {"eight of each", ZoneOf(std::vector<Shape>(8, ok), std::vector<Shape>(8, ok)), "(no error)"},
      {"counts before shapes", ZoneOf({tiny}, std::vector<Shape>(9, ok)), "a zone has at most 8 exclude shapes"},
      {"includes before excludes", ZoneOf({ok, tiny}, {Typed("circle")}),
       "include[1]: a rect covers at least 1 % of the picture"},
      {"exclude index", ZoneOf({ok}, {ok, Typed("circle")}), "exclude[1]: a shape is a rect, an ellipse or a polygon"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf([&] { c.zone.Validate(); }), c.want) << c.name;
}

TEST(ZoneTest, PolygonZonesAndBounds) {
  std::vector<Point> tri{{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.8}};
  Zone z = PolygonZone(tri);
  EXPECT_TRUE(z.IsPolygon());
  EXPECT_EQ(z.include[0].points, tri);
  EXPECT_EQ(z.aspect, 0);
  z.exclude.push_back(Rect(0.4, 0.2, 0.1, 0.1));
  EXPECT_FALSE(z.IsPolygon());
  EXPECT_FALSE(ZoneOf({Rect(0.1, 0.1, 0.2, 0.2)}).IsPolygon());

  EXPECT_EQ(Zone{}.Bounds(), Box{});
  // Union of includes, clamped to the picture; excludes play no part.
  Zone two = ZoneOf({Rect(-0.1, 0.2, 0.3, 0.2), Polygon({{0.5, 0.5}, {0.9, 0.6}, {0.6, 1.2}})}, {Rect(0, 0, 1, 1)});
  EXPECT_EQ(two.Bounds(), (Box{0, two.include[0].Bounds(0).y0, 0.9, 1}));
}

TEST(ZoneTest, JsonLeavesOutWhatIsEmpty) {
  Zone z = ZoneOf({Rect(0.1, 0.1, 0.5, 0.5)});
  EXPECT_EQ(z.ToJson(), R"({"include":[{"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5}]})");
  z.exclude.push_back(Ellipse(0.3, 0.3, 0.05, 0.05, 30));
  z.aspect = 1.25;
  std::string text = z.ToJson();
  EXPECT_EQ(text,
            R"({"include":[{"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5}],)"
            R"("exclude":[{"type":"ellipse","cx":0.3,"cy":0.3,"rx":0.05,"ry":0.05,"rotation":30}],"aspect":1.25})");
  EXPECT_EQ(Zone::Parse(text), z);
  EXPECT_EQ(Zone{}.ToJson(), "{}");
  EXPECT_EQ(Zone::Parse("{}"), Zone{});
  EXPECT_EQ(Zone::Parse(R"({"include":null,"aspect":null})"), Zone{});
  z.aspect = std::numeric_limits<double>::infinity();
  EXPECT_EQ(MessageOf([&] { z.ToJson(); }), "aspect (width / height of the camera picture) is 0.25 to 4");
}

TEST(ZoneTest, ReadingPassesShapeMessagesOnAndRefusesItsOwnFaults) {
  EXPECT_EQ(MessageOf([] { Zone::Parse(R"({"include":[{"type":"rect","x":0.1}]})"); }), "a rect needs [x y w h]");
  EXPECT_EQ(MessageOf([] { Zone::Parse(R"({"exclude":[null]})"); }), "a shape is an object with a type");
  EXPECT_EQ(MessageOf([] { Zone::Parse(R"({"include":[],"name":"x"})"); }), "json: unknown field \"name\"");
  EXPECT_EQ(MessageOf([] { Zone::Parse(R"({"aspect":"1.5"})"); }).rfind("json: ", 0), 0u);
  EXPECT_EQ(MessageOf([] { Zone::Parse(R"({"include":{}})"); }).rfind("json: ", 0), 0u);
  EXPECT_EQ(MessageOf([] { Zone::Parse("[]"); }).rfind("json: ", 0), 0u);
}

}  // namespace
}  // namespace tavrel::vision::geom
