#include "zones/zone_shapes.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "vision/geom/outline.h"

namespace tavrel::zones {
namespace {

namespace geom = vision::geom;
using json::Json;

// What a tracking zone body resolves to, in words: "polygon <n points>",
// "shapes <include>/<exclude> aspect <a>", or the refusal's message.
std::string Resolved(const std::string& body, const std::optional<geom::Zone>& previous = std::nullopt) {
  try {
    TrackZoneIn in;
    DecodeZoneIn(body, in);
    ResolvedZone z = in.zone.Resolve(previous);
    if (z.IsPolygon()) return "polygon " + std::to_string(z.polygon.size());
    return "shapes " + std::to_string(z.shapes.include.size()) + "/" + std::to_string(z.shapes.exclude.size()) +
           " aspect " + (std::ostringstream() << z.shapes.aspect).str();
  } catch (const ShapeError& e) {
    return e.Msg();
  } catch (const json::DecodeError& e) {
    return std::string("decode: ") + e.what();
  }
}

constexpr char kTriangle[] = "[[0.1,0.1],[0.5,0.1],[0.1,0.5]]";
constexpr char kRect[] = R"({"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4})";
constexpr char kHole[] = R"({"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05})";

std::string Body(const std::string& members) { return R"({"id":"z","name":"Z",)" + members + "}"; }

TEST(ZoneInTest, ResolvesEachFormWithItsMessages) {
  const std::string rect_list = std::string("[") + kRect + "]";
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases = {
      {"polygon alone", Body(std::string(R"("polygon":)") + kTriangle), "polygon 3"},
      {"polygon with aspect", Body(std::string(R"("aspect":1.5,"polygon":)") + kTriangle),
       "exclude and aspect go with include"},
      {"polygon with exclude", Body(std::string(R"("exclude":[)") + kHole + R"(],"polygon":)" + kTriangle),
       "exclude and aspect go with include"},
      {"include shapes", Body(R"("include":)" + rect_list + R"(,"exclude":[)" + kHole + "]"), "shapes 1/1 aspect 0"},
      {"include with aspect", Body(R"("include":)" + rect_list + R"(,"aspect":1.5)"), "shapes 1/0 aspect 1.5"},
      {"empty include", Body(R"("include":[])"), "a zone has 1 to 8 include shapes"},
      {"empty shape list", Body(R"("shapes":[])"), "a zone has 1 to 8 include shapes"},
      {"aspect zero", Body(R"("include":)" + rect_list + R"(,"aspect":0)"), "aspect is left out or 0.25 to 4"},
      {"aspect minus zero", Body(R"("include":)" + rect_list + R"(,"aspect":-0.0)"), "aspect is left out or 0.25 to 4"},
      {"aspect five", Body(R"("include":)" + rect_list + R"(,"aspect":5)"),
       "aspect (width / height of the camera picture) is 0.25 to 4"},
      {"shape list",
       Body(std::string(R"("shapes":[)") + R"({"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4,)" +
            R"("mode":"include"},{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05,)" + R"("mode":"exclude"}])"),
       "shapes 1/1 aspect 0"},
      {"shape without mode", Body(std::string(R"("shapes":[)") + kRect + "]"), "a shape's mode is include or exclude"},
      {"shape of another mode", Body(R"("shapes":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4,"mode":"cut"}])"),
       "a shape's mode is include or exclude"},
      {"mode not a string", Body(R"("shapes":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4,"mode":1}])"),
       "a shape's mode is include or exclude"},
      {"shape item a number", Body(R"("shapes":[5])"), "shapes are objects with type and mode"},
      {"shape item null", Body(R"("shapes":[null])"), "shapes are objects with type and mode"},
      {"shape item of no type", Body(R"("shapes":[{"type":"circle","mode":"include"}])"),
       "a shape is a rect, an ellipse or a polygon"},
      {"shapes and include", Body(R"("shapes":[],"include":)" + rect_list),
       "send shapes or include / exclude, not both"},
      {"shapes and empty exclude", Body(R"("shapes":[],"exclude":[])"), "send shapes or include / exclude, not both"},
      {"crossing polygon", Body(R"("polygon":[[0.1,0.1],[0.5,0.5],[0.5,0.1],[0.1,0.5]])"),
       "a polygon must not cross or touch itself"},
      {"two points", Body(R"("polygon":[[0.1,0.1],[0.5,0.5]])"), "a polygon has 3 to 32 points"},
      {"point outside", Body(R"("polygon":[[0.1,0.1],[1.5,0.1],[0.1,0.5]])"),
       "polygon points are within the picture (0..1)"},
      {"polygon a string", Body(R"("polygon":"square")"), "polygon is [[x, y], \u2026]"},
      {"polygon of triples", Body(R"("polygon":[[0.1,0.1,0.1]])"), "polygon is [[x, y], \u2026]"},
      {"polygon too large a number", Body(R"("polygon":[[1e400,0.1],[0.5,0.1],[0.1,0.5]])"),
       "polygon is [[x, y], \u2026]"},
      {"include a number", Body(R"("include":5)"), kMsgZoneTypes},
      {"aspect a string", Body(R"("include":)" + rect_list + R"(,"aspect":"wide")"), kMsgZoneTypes},
      {"aspect too large", Body(R"("include":)" + rect_list + R"(,"aspect":1e400)"), kMsgZoneTypes},
      {"shapes an object", Body(R"("shapes":{})"), kMsgZoneTypes},
      {"include shape unreadable", Body(R"("include":[{"type":"rect","x":"a","y":0,"w":1,"h":1}])"),
       "x of a rect is a number"},
      {"nothing", Body(R"("color":"")"), "a zone is a polygon or include shapes"},
      {"unknown member", Body(R"("colour":"red")"), "decode: json: unknown field \"colour\""},
      {"id a number", R"({"id":7})", "decode: json: wrong type for id"},
      {"not an object", "[1]", "decode: json: a zone body is an object, not array"},
      {"not JSON", "{\"id\":",
       "decode: json: parse error at line 1, column 7: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolved(c.body), c.want) << c.name;
}

TEST(ZoneInTest, AbsentNullAndEmptyAreToldApart) {
  const std::string rect_list = std::string("[") + kRect + "]";
  // Null reads as absent: a null exclude beside a polygon is no exclude.
  EXPECT_EQ(Resolved(Body(std::string(R"("exclude":null,"polygon":)") + kTriangle)), "polygon 3");
  // An empty exclude list is present, and only goes with include.
  EXPECT_EQ(Resolved(Body(std::string(R"("exclude":[],"polygon":)") + kTriangle)),
            "exclude and aspect go with include");
  // A null include is no include; an empty one is present and too few.
  EXPECT_EQ(Resolved(Body(std::string(R"("include":null,"polygon":)") + kTriangle)), "polygon 3");
  EXPECT_EQ(Resolved(Body(std::string(R"("include":[],"polygon":)") + kTriangle)), "a zone has 1 to 8 include shapes");
  // Null shapes do not clash with include; an empty list does.
  EXPECT_EQ(Resolved(Body(R"("shapes":null,"include":)" + rect_list)), "shapes 1/0 aspect 0");

  TrackZoneIn absent, null, empty;
  DecodeZoneIn(std::string_view(R"({"id":"a"})"), absent);
  DecodeZoneIn(std::string_view(R"({"id":"a","include":null,"aspect":null,"polygon":null})"), null);
  DecodeZoneIn(std::string_view(R"({"id":"a","include":[]})"), empty);
  EXPECT_EQ(absent, null);
  EXPECT_FALSE(absent.zone.include.has_value());
  ASSERT_TRUE(empty.zone.include.has_value());
  EXPECT_TRUE(empty.zone.include->empty());
}

TEST(ZoneInTest, PolygonSentWithIncludeMustBeTheOutline) {
  geom::Zone zone = geom::Zone::Parse(std::string(R"({"include":[)") + kRect + "]}");
  std::vector<geom::Point> outline = zone.Outline();
  Json pts = Json::array();
  for (const auto& p : outline) pts.push_back(Json::array({p.x, p.y}));
  const std::string include = std::string(R"("include":[)") + kRect + "]";
  EXPECT_EQ(Resolved(Body(include + R"(,"polygon":)" + pts.dump())), "shapes 1/0 aspect 0");
  Json near = pts;
  near[0][0] = near[0][0].get<double>() + 0.00009;
  EXPECT_EQ(Resolved(Body(include + R"(,"polygon":)" + near.dump())), "shapes 1/0 aspect 0");
  Json off = pts;
  off[0][0] = off[0][0].get<double>() + 0.0002;
  EXPECT_EQ(Resolved(Body(include + R"(,"polygon":)" + off.dump())),
            "polygon, when sent with include, is the zone's outline as the worker returns it");
  Json fewer = pts;
  fewer.erase(fewer.size() - 1);
  EXPECT_EQ(Resolved(Body(include + R"(,"polygon":)" + fewer.dump())),
            "polygon, when sent with include, is the zone's outline as the worker returns it");
}

TEST(ZoneInTest, OutlineOfAStoredShapeZoneKeepsItsShapes) {
  geom::Zone stored = geom::Zone::Parse(std::string(R"({"include":[)") + kRect + R"(],"exclude":[)" + kHole + "]}");
  Json outline = Json::array();
  for (const auto& p : stored.Outline()) outline.push_back(Json::array({p.x, p.y}));
  TrackZoneIn in;
  DecodeZoneIn(Json::parse(Body(R"("polygon":)" + outline.dump())), in);
  ResolvedZone kept = in.zone.Resolve(stored);
  EXPECT_EQ(kept.shapes, stored);
  // Any other polygon makes it a polygon zone.
  EXPECT_EQ(Resolved(Body(std::string(R"("polygon":)") + kTriangle), stored), "polygon 3");
  // A stored plain polygon zone takes the new polygon, even its own outline.
  geom::Zone plain = geom::PolygonZone({{0.2, 0.2}, {0.6, 0.2}, {0.2, 0.6}});
  TrackZoneIn again;
  DecodeZoneIn(std::string_view(Body(R"("polygon":[[0.2,0.2],[0.6,0.2],[0.2,0.6]])")), again);
  EXPECT_TRUE(again.zone.Resolve(plain).IsPolygon());
}

TEST(LockShapeTest, ReadsBoxesWithoutRegardToCase) {
  LockShape shape;
  DecodeZoneIn(Json::parse(R"({"box":{"X":0.1,"y":0.2,"W":0.3,"h":0.4}})"), shape);
  ASSERT_TRUE(shape.box.has_value());
  EXPECT_EQ(*shape.box, (ShapeBox{0.1, 0.2, 0.3, 0.4}));
  EXPECT_FALSE(shape.Geometry().has_value());

  auto refusal = [](const char* body) -> std::string {
    try {
      LockShape s;
      DecodeZoneIn(std::string_view(body), s);
      return "accepted";
    } catch (const ShapeError& e) {
      return e.Msg();
    } catch (const json::DecodeError& e) {
      return std::string("decode: ") + e.what();
    }
  };
  EXPECT_EQ(refusal(R"({"box":{"x":"a","y":0,"w":1,"h":1}})"), kMsgZoneTypes);
  EXPECT_EQ(refusal(R"({"box":{"x":1e400,"y":0,"w":1,"h":1}})"), kMsgZoneTypes);
  EXPECT_EQ(refusal(R"({"box":[0,0,1,1]})"), kMsgZoneTypes);
  EXPECT_EQ(refusal(R"({"box":{"x":0,"y":0,"w":1,"h":1,"d":1}})"), "decode: json: unknown field \"d\"");
  EXPECT_EQ(refusal(R"({"shape":{}})"), "decode: json: unknown field \"shape\"");
  EXPECT_EQ(refusal(R"({"box":null})"), "accepted");
}

TEST(LockShapeTest, GeometryOfEachForm) {
  auto geometry = [](const char* body) {
    LockShape s;
    DecodeZoneIn(std::string_view(body), s);
    return s.Geometry();
  };
  auto poly = geometry(R"({"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})");
  ASSERT_TRUE(poly.has_value());
  EXPECT_TRUE(poly->IsPolygon());
  EXPECT_EQ(poly->include[0].points.size(), 3u);
  auto zone = geometry(R"({"include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}],)"
                       R"("exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05}],"aspect":1.5})");
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(zone->exclude.size(), 1u);
  EXPECT_EQ(zone->aspect, 1.5);
  EXPECT_FALSE(geometry(R"({"polygon":"x"})").has_value());
  EXPECT_FALSE(geometry(R"({"include":[]})").has_value());
}

TEST(ZoneViewTest, AddsOutlineAndShapesToShapeZones) {
  Json stored = Json::parse(R"({"include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}],)"
                            R"("exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05}]})");
  Json view = LockShapeView(stored);
  ASSERT_TRUE(view.contains("polygon"));
  std::vector<geom::Point> outline = geom::PointsFromJson(view["polygon"]);
  EXPECT_TRUE(geom::SameOutline(outline, geom::Zone::FromJson(stored).Outline()));
  ASSERT_EQ(view["shapes"].size(), 2u);
  EXPECT_EQ(view["shapes"][0]["mode"], "include");
  EXPECT_EQ(view["shapes"][0]["type"], "rect");
  EXPECT_EQ(view["shapes"][1]["mode"], "exclude");
  EXPECT_EQ(view["include"], stored["include"]);

  // A box or a polygon lock shape is shown as stored.
  Json box = Json::parse(R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})");
  EXPECT_EQ(LockShapeView(box), box);
  Json polygon = Json::parse(R"({"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})");
  EXPECT_EQ(LockShapeView(polygon), polygon);
  // An include that no longer reads leaves the shape as stored.
  Json broken = Json::parse(R"({"include":[{"type":"circle"}]})");
  EXPECT_EQ(LockShapeView(broken), broken);
}

TEST(ZoneViewTest, PolygonZonesGetOneIncludeShape) {
  Json view = Json::parse(R"({"id":"mat","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})");
  WithOutline(view);
  ASSERT_EQ(view["shapes"].size(), 1u);
  EXPECT_EQ(view["shapes"][0]["type"], "polygon");
  EXPECT_EQ(view["shapes"][0]["mode"], "include");
  EXPECT_EQ(view["polygon"], Json::parse("[[0.1,0.1],[0.5,0.1],[0.1,0.5]]"));
  // Shapes already there stay; an empty polygon adds nothing.
  Json own = Json::parse(R"({"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]],"shapes":"mine"})");
  WithOutline(own);
  EXPECT_EQ(own["shapes"], "mine");
  Json empty = Json::parse(R"({"polygon":[]})");
  WithOutline(empty);
  EXPECT_FALSE(empty.contains("shapes"));
}

TEST(LockShapeTest, StoredShapesReadLeniently) {
  auto shape = StoredLockShape(Json::parse(R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2},"note":"old"})"));
  ASSERT_TRUE(shape.has_value());
  EXPECT_TRUE(shape->box.has_value());
  EXPECT_FALSE(StoredLockShape(Json::parse(R"({"include":[{"type":"circle"}]})")).has_value());
  EXPECT_FALSE(StoredLockShape(Json()).has_value());
}

}  // namespace
}  // namespace tavrel::zones
