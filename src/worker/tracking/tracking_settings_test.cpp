#include "worker/tracking/tracking_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "zones/track_zones.h"

namespace tavrel::worker {
namespace {

using json::Json;

constexpr char kLimits[] = "invalid_request: sensitivity 0..1, night from/to HH:MM, at most 8 zones";
constexpr char kZoneIds[] = "invalid_request: zones need distinct ids and names of 1 to 64 characters";
constexpr char kAnimals[] = "invalid_request: detect.animals holds an unknown or repeated label";
constexpr char kTriangle[] = "[[0.1,0.1],[0.5,0.1],[0.1,0.5]]";
constexpr char kRect[] = R"({"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4})";

// What a PUT body comes to: the stored text, "<code>: <message>", or
// "decode" when the body is refused as a whole.
std::string Put(const std::string& body, const std::string& stored = "") {
  TrackingBody b;
  try {
    b = DecodeTrackingBody(json::Parse(body));
  } catch (const json::DecodeError&) {
    return "decode";
  }
  auto out = UpdatedTracking(b, stored);
  if (const auto* r = std::get_if<TrackingRefusal>(&out)) return r->code + ": " + r->message;
  return std::get<std::string>(out);
}

std::string Zone(const std::string& id, const std::string& members = std::string(R"("polygon":)") + kTriangle) {
  return R"({"id":")" + id + R"(","name":"Zone )" + id + R"(",)" + members + "}";
}

std::string Zones(const std::vector<std::string>& zones) {
  std::string out = R"({"zones":[)";
  for (size_t i = 0; i < zones.size(); ++i) out += (i ? "," : "") + zones[i];
  return out + "]}";
}

// Points around a circle: a polygon of n points that does not cross itself.
std::string Circle(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * i / n;
    out += (i ? ",[" : "[") + std::to_string(0.5 + 0.3 * std::cos(a)) + "," + std::to_string(0.5 + 0.3 * std::sin(a)) +
           "]";
  }
  return out + "]";
}

TEST(TrackingPutTest, EachStepWithItsMessage) {
  const std::string nine = Zones({Zone("a"), Zone("b"), Zone("c"), Zone("d"), Zone("e"), Zone("f"), Zone("g"),
                                  Zone("h"), R"({"not":"even a zone"})"});
  struct Case {
    const char* name;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      // 1: the body as a whole.
      {"a reply's applied is an unknown member", R"({"enabled":true,"applied":true})", "decode"},
      {"unknown member of detect", R"({"detect":{"people":true}})", "decode"},
      {"unknown member of night", R"({"night":{"from":"22:00","to":"06:00","at":1}})", "decode"},
      {"a fraction is no boolean", R"({"enabled":1})", "decode"},
      {"zones not a list", R"({"zones":{}})", "decode"},
      {"not an object", "[]", "decode"},
      // 3: nine zones before any zone is read.
      {"nine zones", nine, kLimits},
      // 5: each zone in order.
      {"a zone that is a number", Zones({"3"}),
       "invalid_request: a zone is {id, name, polygon} or {id, name, include, exclude?, aspect?}"},
      {"a zone with an unknown member", Zones({R"({"id":"a","name":"A","mode":"x","polygon":[]})"}),
       "invalid_request: a zone is {id, name, polygon} or {id, name, include, exclude?, aspect?}"},
      {"a zone id of the wrong type", Zones({R"({"id":5,"polygon":[]})"}),
       "invalid_request: a zone is {id, name, polygon} or {id, name, include, exclude?, aspect?}"},
      {"include of the wrong type", Zones({Zone("a", R"("include":5)")}),
       "invalid_shape: a zone is {polygon} or {include, exclude?, aspect?} with numbers in 0..1"},
      {"a crossing polygon", Zones({Zone("a", R"("polygon":[[0.1,0.1],[0.5,0.5],[0.5,0.1],[0.1,0.5]])")}),
       "invalid_shape: a polygon must not cross or touch itself"},
      {"32 points are fine", Zones({Zone("a", R"("polygon":)" + Circle(32))}), "stored"},
      {"33 points", Zones({Zone("a", R"("polygon":)" + Circle(33))}), "invalid_shape: a polygon has 3 to 32 points"},
      {"shapes beside include", Zones({Zone("a", R"("include":[)" + std::string(kRect) + R"(],"shapes":[])")}),
       "invalid_shape: send shapes or include / exclude, not both"},
      {"a shape's bad number", Zones({Zone("a", R"("include":[{"type":"rect","x":0.2,"y":0.2,"w":-1,"h":0.4}])")}),
       "invalid_shape: include[0]: a rect has w and h above 0"},
      {"a colour not among the six", Zones({Zone("a", R"("color":"#000000","polygon":)" + std::string(kTriangle))}),
       "invalid_request: color is one of #0A84FF, #30D158, #FF9F0A, #BF5AF2, #FF375F, #FFD60A"},
      {"the shape of a later zone comes before a repeated id", Zones({Zone("a"), Zone("a", R"("polygon":"no")")}),
       "invalid_shape: polygon is [[x, y], \u2026]"},
      // 6: sensitivity and night.
      {"sensitivity above 1", R"({"sensitivity":1.5})", kLimits},
      {"sensitivity below 0", R"({"sensitivity":-0.1})", kLimits},
      {"night at hour 24", R"({"night":{"from":"24:00","to":"06:00"}})", kLimits},
      {"night without its times", R"({"night":{"stranger_alert":true}})", kLimits},
      {"night null", R"({"night":null})", "stored"},
      {"the zone count comes before the sensitivity", R"({"sensitivity":2,"zones":[1,2,3,4,5,6,7,8,9]})", kLimits},
      {"a bad zone comes before the sensitivity", R"({"sensitivity":2,"zones":[1]})",
       "invalid_request: a zone is {id, name, polygon} or {id, name, include, exclude?, aspect?}"},
      // 7: animals.
      {"a repeated label", R"({"detect":{"animals":["dog","cat","dog"]}})", kAnimals},
      {"a vehicle among animals", R"({"detect":{"animals":["car"]}})", kAnimals},
      {"the night comes before the animals", R"({"detect":{"animals":["car"]},"night":{"from":"x","to":"y"}})",
       kLimits},
      // 8: ids and names, after every zone passed its shape.
      {"two zones of one id", Zones({Zone("a"), Zone("a")}), kZoneIds},
      {"an id of 33 characters", Zones({Zone(std::string(33, 'i'))}), kZoneIds},
      {"an id of 32 characters", Zones({Zone(std::string(32, 'i'))}), "stored"},
      {"an id with a dot", Zones({Zone("a.b")}), kZoneIds},
      {"an empty name", Zones({R"({"id":"a","name":"","polygon":)" + std::string(kTriangle) + "}"}), kZoneIds},
      {"a name with surrounding space", Zones({R"({"id":"a","name":" A","polygon":)" + std::string(kTriangle) + "}"}),
       kZoneIds},
      {"a name with a NUL", Zones({R"({"id":"a","name":"A\u0000B","polygon":)" + std::string(kTriangle) + "}"}),
       kZoneIds},
      {"a name of 64 characters",
       Zones({R"({"id":"a","name":")" + std::string(64, 'n') + R"(","polygon":)" + kTriangle + "}"}), "stored"},
      {"a name of 65 characters",
       Zones({R"({"id":"a","name":")" + std::string(65, 'n') + R"(","polygon":)" + kTriangle + "}"}), kZoneIds},
      {"animals come before zone ids",
       R"({"detect":{"animals":["car"]},"zones":[)" + Zone("a") + "," + Zone("a") + "]}", kAnimals},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Put(c.body);
    if (c.want == "stored") {
      EXPECT_EQ(got.front(), '{') << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(TrackingPutTest, StoresTheOneEncoding) {
  struct Case {
    const char* name;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"an empty object: everything off, not the default", "{}",
       R"({"enabled":false,"detect":{"person":false,"vehicle":false,"motion":false,"animals":[]},)"
       R"("sensitivity":0,"night":null,"zones":null})"},
      {"the default document sent back: zones null when none", std::string(zones::kDefaultTracking),
       R"({"enabled":true,"detect":{"person":true,"vehicle":true,"motion":false,"animals":[]},)"
       R"("sensitivity":0.5,"night":null,"zones":null})"},
      {"the reply's derived lists are dropped, chosen animals kept in order",
       R"({"enabled":true,"detect":{"motion":true,"animals":["dog","cat"],"animals_auto":["bird"],)"
       R"("animals_tracked":["bird","cat","dog"]},"sensitivity":1,"night":{"stranger_alert":true,"from":"22:00",)"
       R"("to":"06:30"}})",
       R"({"enabled":true,"detect":{"person":false,"vehicle":false,"motion":true,"animals":["dog","cat"]},)"
       R"("sensitivity":1,"night":{"stranger_alert":true,"from":"22:00","to":"06:30"},"zones":null})"},
      {"zones as stored: colour canonical or left out, shapes folded",
       Zones({Zone("mat", R"("color":"#ff9f0a","polygon":)" + std::string(kTriangle)),
              Zone("drive", R"("color":"","shapes":[{"type":"rect","mode":"include","x":0.2,"y":0.2,"w":0.4,)"
                            R"("h":0.4},{"type":"ellipse","mode":"exclude","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05}])")}),
       R"({"enabled":false,"detect":{"person":false,"vehicle":false,"motion":false,"animals":[]},)"
       R"("sensitivity":0,"night":null,"zones":[{"id":"mat","name":"Zone mat","color":"#FF9F0A",)"
       R"("polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]},{"id":"drive","name":"Zone drive",)"
       R"("include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}],)"
       R"("exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Put(c.body), c.want);
  }
}

TEST(TrackingPutTest, TheOutlineSentBackKeepsTheStoredShapes) {
  const std::string shaped = Put(Zones({Zone("d", R"("include":[)" + std::string(kRect) + "]")}));
  ASSERT_EQ(shaped.front(), '{') << shaped;
  // The outline of the rect, as the view shows it.
  const std::string outline = R"("polygon":[[0.2,0.2],[0.6,0.2],[0.6,0.6],[0.2,0.6]])";
  EXPECT_EQ(Put(Zones({Zone("d", outline)}), shaped), shaped);
  // Under another id there is no previous zone: a polygon zone.
  EXPECT_NE(Put(Zones({Zone("e", outline)}), shaped).find(R"("id":"e","name":"Zone e","polygon")"), std::string::npos);
  // Any other polygon replaces the shapes.
  const std::string moved = Put(Zones({Zone("d", std::string(R"("polygon":)") + kTriangle)}), shaped);
  EXPECT_NE(moved.find(R"("polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]])"), std::string::npos);
  EXPECT_EQ(moved.find("include"), std::string::npos);
  // A stored text that is not JSON leaves nothing to keep.
  EXPECT_EQ(Put(Zones({Zone("d", outline)}), "not json").find("include"), std::string::npos);
}

TEST(TrackingViewTest, CompletesDetectAndShowsEachZone) {
  const Json def = TrackingView("", {"dog"});
  EXPECT_EQ(def["enabled"], true);
  EXPECT_EQ(def["sensitivity"], 0.5);
  EXPECT_EQ(def["detect"]["animals"], Json::array());
  EXPECT_EQ(def["detect"]["animals_auto"], Json::array({"dog"}));
  EXPECT_EQ(def["detect"]["animals_tracked"], Json::array({"dog"}));
  EXPECT_EQ(def["zones"], Json::array());

  const Json v = TrackingView(R"({"detect":{"animals":["horse","dog",7]},"zones":[{"id":"d","name":"D","include":[)" +
                                  std::string(kRect) + "]}]}",
                              {"bird", "dog"});
  EXPECT_EQ(v["detect"]["animals"], Json::array({"horse", "dog", 7}));
  EXPECT_EQ(v["detect"]["animals_tracked"], Json::array({"bird", "dog", "horse"}));
  EXPECT_EQ(v["zones"][0]["polygon"], json::Parse("[[0.2,0.2],[0.6,0.2],[0.6,0.6],[0.2,0.6]]"));
  EXPECT_EQ(v["zones"][0]["shapes"][0]["mode"], "include");

  const Json null_animals = TrackingView(R"({"detect":{"animals":null},"zones":null})", {});
  EXPECT_EQ(null_animals["detect"]["animals"], Json::array());
  EXPECT_TRUE(null_animals["zones"].is_null());
  EXPECT_FALSE(TrackingView(R"({"detect":5})", {"cat"}).contains("animals_auto"));

  EXPECT_THROW(TrackingView("[1]", {}), json::DecodeError);
  EXPECT_THROW(TrackingView("not json", {}), json::DecodeError);
}

}  // namespace
}  // namespace tavrel::worker
