#include "zones/track_zones.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vision/geom/error.h"
#include "zones/zone_shapes.h"

namespace tavrel::zones {
namespace {

// A point and whether the zone's region holds it.
struct Probe {
  double x, y;
  bool in;
};

struct ZoneCase {
  const char* name;
  const char* zones;  // the document's "zones" value
  // Every zone id the map must hold, with points tried on its region; an
  // id without probes must map to no region.
  std::vector<std::pair<std::string, std::vector<Probe>>> want;
};

std::string Doc(const char* zones) { return std::string(R"({"enabled":true,"zones":)") + zones + "}"; }

TEST(ZoneRegionsTest, CompilesEachReadableZone) {
  const std::vector<ZoneCase> cases = {
      {"polygon zone",
       R"([{"id":"mat","name":"Mat","color":"#0A84FF","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]}])",
       {{"mat", {{0.2, 0.2, true}, {0.45, 0.45, false}, {0.05, 0.2, false}}}}},
      {"rect minus an ellipse",
       R"([{"id":"drive","name":"Drive","include":[{"type":"rect","x":0.2,"y":0.2,"w":0.6,"h":0.6}],)"
       R"("exclude":[{"type":"ellipse","cx":0.5,"cy":0.5,"rx":0.1,"ry":0.1}]}])",
       {{"drive", {{0.25, 0.25, true}, {0.5, 0.5, false}, {0.9, 0.5, false}}}}},
      {"two include shapes",
       R"([{"id":"both","name":"B","include":[{"type":"rect","x":0,"y":0,"w":0.2,"h":0.2},)"
       R"({"type":"ellipse","cx":0.8,"cy":0.8,"rx":0.1,"ry":0.1}]}])",
       {{"both", {{0.1, 0.1, true}, {0.8, 0.8, true}, {0.5, 0.5, false}}}}},
      // At aspect 2 the rect is 0.4 by 0.1 picture heights; turned by 90
      // degrees it stands 0.4 high (y 0.3 to 0.7) and 0.05 of the width
      // wide. At 16:9 it would reach only y 0.32 to 0.68.
      {"rotated rect at its aspect",
       R"([{"id":"gate","name":"G","include":[{"type":"rect","x":0.4,"y":0.45,"w":0.2,"h":0.1,"rotation":90}],)"
       R"("aspect":2}])",
       {{"gate", {{0.5, 0.31, true}, {0.5, 0.69, true}, {0.45, 0.5, false}, {0.53, 0.5, false}}}}},
      {"include shapes win over a polygon beside them",
       R"([{"id":"z","name":"Z","polygon":[[0.6,0.6],[0.9,0.6],[0.6,0.9]],)"
       R"("include":[{"type":"rect","x":0,"y":0,"w":0.3,"h":0.3}]}])",
       {{"z", {{0.1, 0.1, true}, {0.65, 0.65, false}}}}},
      {"a zone with no shape at all has no region", R"([{"id":"empty","name":"E"}])", {{"empty", {}}}},
      {"unknown keys are ignored",
       R"([{"id":"k","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]],"shapes":7,"x":{}}])",
       {{"k", {{0.2, 0.2, true}}}}},
      {"unreadable zones are skipped, the others kept",
       R"([3,null,{"name":"no id"},{"id":7},{"id":"p","polygon":"x"},{"id":"q","polygon":[[0.1]]},)"
       R"({"id":"i","include":5},{"id":"t","include":[{"type":"star"}]},{"id":"n","name":9},)"
       R"({"id":"a","include":[{"type":"rect","x":0,"y":0,"w":0.5,"h":0.5}],"aspect":"wide"},)"
       R"({"id":"big","polygon":[[1e400,0.1],[0.5,0.1],[0.1,0.5]]},)"
       R"({"id":"ok","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]}])",
       {{"ok", {{0.2, 0.2, true}}}}},
      {"a repeated id takes the later zone",
       R"([{"id":"d","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]},)"
       R"({"id":"d","polygon":[[0.6,0.6],[0.9,0.6],[0.6,0.9]]}])",
       {{"d", {{0.2, 0.2, false}, {0.65, 0.65, true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Regions got = ZoneRegions(Doc(c.zones));
    ASSERT_EQ(got.size(), c.want.size());
    for (const auto& [id, probes] : c.want) {
      auto it = got.find(id);
      ASSERT_NE(it, got.end()) << id;
      if (probes.empty()) {
        EXPECT_EQ(it->second, nullptr) << id;
        continue;
      }
      ASSERT_NE(it->second, nullptr) << id;
      for (const Probe& p : probes) EXPECT_EQ(it->second->Contains(p.x, p.y), p.in) << id << " " << p.x << "," << p.y;
    }
  }
}

TEST(ZoneRegionsTest, TextsWithoutReadableZonesGiveNone) {
  for (const char* text :
       {"", "not json", "null", "[]", "{}", R"({"zones":null})", R"({"zones":{}})", R"({"zones":"door"})",
        R"({"zones":[{"id":"d","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]}])"
        " trailing"}) {
    EXPECT_TRUE(ZoneRegions(text).empty()) << text;
    EXPECT_TRUE(StoredTrackZones(text).empty()) << text;
  }
}

TEST(ZoneRegionsTest, TheDefaultDocumentIsTheStoredFormWithoutZones) {
  EXPECT_EQ(kDefaultTracking.size(), 126u);
  const json::Json doc = json::Parse(kDefaultTracking);
  EXPECT_EQ(doc["detect"]["animals"], json::Json::array());
  EXPECT_EQ(doc["sensitivity"], 0.5);
  EXPECT_TRUE(StoredTrackZones(kDefaultTracking).empty());
}

TEST(StoredTrackZonesTest, ReadsBothFormsInOrder) {
  const auto zones = StoredTrackZones(Doc(
      R"([{"id":"b","name":"Bed","color":"#FF375F","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]},)"
      R"({"id":"a","name":"Aisle","include":[{"type":"ellipse","cx":0.5,"cy":0.5,"rx":0.2,"ry":0.1}],"aspect":1.5}])"));
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].id, "b");
  EXPECT_EQ(zones[0].name, "Bed");
  EXPECT_EQ(zones[0].color, "#FF375F");
  EXPECT_EQ(zones[0].polygon.size(), 3u);
  EXPECT_TRUE(zones[0].shapes.include.empty());
  // A polygon zone is one polygon include shape of its points.
  EXPECT_EQ(ShapesOf(zones[0]), vision::geom::PolygonZone(zones[0].polygon));
  EXPECT_EQ(zones[1].id, "a");
  EXPECT_EQ(zones[1].color, "");
  EXPECT_TRUE(zones[1].polygon.empty());
  ASSERT_EQ(zones[1].shapes.include.size(), 1u);
  EXPECT_EQ(zones[1].shapes.include[0].type, "ellipse");
  EXPECT_EQ(zones[1].shapes.aspect, 1.5);
  EXPECT_EQ(ShapesOf(zones[1]), zones[1].shapes);
  // The region keeps the zone's aspect.
  EXPECT_EQ(Region(zones[1])->zone().aspect, 1.5);
}

TEST(ZoneColorTest, SixColoursInAnyCaseOrNone) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"#0a84ff", "#0A84FF"},
      {"#30D158", "#30D158"},
      {"#ff9F0a", "#FF9F0A"},
      {"#bf5af2", "#BF5AF2"},
      {"#FF375F", "#FF375F"},
      {"#ffd60a", "#FFD60A"},
      {"", ""},
      {"#000000", std::nullopt},
      {"0A84FF", std::nullopt},
      {"#0A84FF ", std::nullopt},
      {"red", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneColor(c.in), c.want) << c.in;
}

// A tracking zone body resolved and kept as PUT keeps it.
TrackZone Kept(const std::string& body) {
  TrackZoneIn in;
  DecodeZoneIn(body, in);
  ResolvedZone z = in.zone.Resolve();
  return TrackZone{in.id, in.name, ZoneColor(in.color).value_or(""), z.polygon, z.shapes};
}

TEST(TrackZoneJsonTest, WritesTheStoredFormInItsOrder) {
  struct Case {
    const char* name;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"polygon zone, colour canonical",
       R"({"color":"#ff9f0a","name":"Mat","id":"mat","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})",
       R"({"id":"mat","name":"Mat","color":"#FF9F0A","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})"},
      {"no colour is left out", R"({"id":"m","name":"M","color":"","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})",
       R"({"id":"m","name":"M","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})"},
      {"shape zone with hole and aspect",
       R"({"id":"d","name":"Drive","include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4,"rotation":0}],)"
       R"("exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05,"rotation":15}],"aspect":1.5})",
       R"({"id":"d","name":"Drive","include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}],)"
       R"("exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05,"rotation":15}],"aspect":1.5})"},
      {"shape list folded, no exclude written",
       R"({"id":"s","name":"S","shapes":[{"type":"rect","mode":"include","x":0,"y":0,"w":0.5,"h":0.5}]})",
       R"({"id":"s","name":"S","include":[{"type":"rect","x":0,"y":0,"w":0.5,"h":0.5}]})"},
      {"names escaped as JSON", R"({"id":"q","name":"Say \"hi\"\u00e9","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})",
       "{\"id\":\"q\",\"name\":\"Say \\\"hi\\\"\xc3\xa9\",\"polygon\":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackZone z = Kept(c.body);
    const std::string text = TrackZoneJson(z);
    EXPECT_EQ(text, c.want);
    // The stored form reads back as the same zone.
    const auto back = StoredTrackZones(R"({"zones":[)" + text + "]}");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, z.id);
    EXPECT_EQ(back[0].name, z.name);
    EXPECT_EQ(back[0].color, z.color);
    EXPECT_EQ(back[0].polygon, z.polygon);
    EXPECT_EQ(back[0].shapes, z.shapes);
  }
}

TEST(TrackZoneJsonTest, RefusesNumbersThatAreNotFinite) {
  TrackZone z{"x", "X", "", {{0.1, 0.1}, {std::nan(""), 0.1}, {0.1, 0.5}}, {}};
  EXPECT_THROW(TrackZoneJson(z), vision::geom::Error);
  z.polygon.clear();
  z.shapes = vision::geom::PolygonZone({{0.1, 0.1}, {0.5, 0.1}, {0.1, 0.5}});
  z.shapes.aspect = std::numeric_limits<double>::infinity();
  EXPECT_THROW(TrackZoneJson(z), vision::geom::Error);
}

// The zone view of the tracking reply on each stored form.
TEST(TrackZoneViewTest, EachStoredFormShowsPolygonAndShapes) {
  struct Case {
    const char* name;
    std::string stored, want;
  };
  const std::vector<Case> cases = {
      {"polygon zone: its polygon and one include polygon",
       R"({"id":"m","name":"M","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})",
       R"({"id":"m","name":"M","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]],)"
       R"("shapes":[{"mode":"include","points":[[0.1,0.1],[0.5,0.1],[0.1,0.5]],"type":"polygon"}]})"},
      {"shape zone: the outline, its shapes as stored and as a list",
       R"({"id":"d","name":"D","include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}],)"
       R"("exclude":[{"type":"rect","x":0.3,"y":0.3,"w":0.1,"h":0.1}]})",
       R"({"exclude":[{"h":0.1,"type":"rect","w":0.1,"x":0.3,"y":0.3}],"id":"d",)"
       R"("include":[{"h":0.4,"type":"rect","w":0.4,"x":0.2,"y":0.2}],"name":"D",)"
       R"("polygon":[[0.2,0.2],[0.6,0.2],[0.6,0.6],[0.2,0.6]],)"
       R"("shapes":[{"h":0.4,"mode":"include","type":"rect","w":0.4,"x":0.2,"y":0.2},)"
       R"({"h":0.1,"mode":"exclude","type":"rect","w":0.1,"x":0.3,"y":0.3}]})"},
      {"unreadable polygon: as stored", R"({"id":"u","name":"U","polygon":"x"})",
       R"({"id":"u","name":"U","polygon":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json view = json::Parse(c.stored);
    WithOutline(view);
    EXPECT_EQ(json::Dump(view), c.want);
  }
}

}  // namespace
}  // namespace tavrel::zones
