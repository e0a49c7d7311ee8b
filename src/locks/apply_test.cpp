#include "locks/apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_type_error.h"
#include "locks/errors.h"
#include "vision/geom/zone.h"
#include "zones/zone_shapes.h"

namespace tavrel::locks {
namespace {

using json::Json;

constexpr char kObjectBox[] = R"("name":"Bike","kind":"object","shape":{"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})";
constexpr char kZoneOff[] = R"("moved":false,"removed":false,"touched":false)";
constexpr char kTriangle[] = R"({"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})";

// "ok" or "<status> <code> <message>" of applying the body over def.
std::string Outcome(LockDef& def, const std::string& body) {
  try {
    Apply(def, ParseInput(Json::parse(body)));
    return "ok";
  } catch (const LockError& e) {
    return std::to_string(e.status()) + " " + e.code() + " " + e.message();
  }
}

std::string Created(const std::string& body) {
  LockDef def = Defaults();
  return Outcome(def, body);
}

std::string Request(const char* message) { return std::string("422 invalid_request ") + message; }
std::string Shape(const char* message) { return std::string("422 invalid_shape ") + message; }

std::string Object(const std::string& more) { return std::string("{") + kObjectBox + "," + more + "}"; }

TEST(ApplyTest, CreationRefusalsInOrder) {
  struct Case {
    std::string name, body, want;
  };
  std::string e64, e65;
  for (int i = 0; i < 64; ++i) e64 += "\u00e9";
  e65 = e64 + "\u00e9";
  const std::vector<Case> cases = {
      {"a box object lock", std::string("{") + kObjectBox + "}", "ok"},
      {"no name", R"({"kind":"object","shape":{"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}}})", Request(kMsgName)},
      {"64 accented letters", R"({"name":")" + e64 + R"(","kind":"object","shape":)" + kTriangle + "}", "ok"},
      {"65 accented letters", R"({"name":")" + e65 + R"(","kind":"object","shape":)" + kTriangle + "}",
       Request(kMsgName)},
      {"spaces only", R"({"name":"   ","kind":"object","shape":)" + std::string(kTriangle) + "}", "ok"},
      {"a null name", R"({"name":null,"kind":"object","shape":)" + std::string(kTriangle) + "}", Request(kMsgName)},
      {"no kind", R"({"name":"a","shape":)" + std::string(kTriangle) + "}", Request(kMsgKind)},
      {"kind before shape", R"({"name":"a","kind":"thing","shape":5})", Request(kMsgKind)},
      {"no shape", R"({"name":"a","kind":"object"})", Shape(kMsgShape)},
      {"triggers before name", R"({"triggers":{"moved":1}})", Request(kMsgTriggers) + "wrong type for moved"},
      {"unknown trigger", Object(R"("triggers":{"waved":true})"), Request(kMsgTriggers) + "unknown field \"waved\""},
      {"nested wrong type", Object(R"("triggers":{"loitering":{"seconds":"5"}})"),
       Request(kMsgTriggers) + "wrong type for loitering.seconds"},
      {"nested unknown", Object(R"("triggers":{"occluded":{"after":5}})"),
       Request(kMsgTriggers) + "unknown field \"after\""},
      {"triggers not an object", Object(R"("triggers":[])"), Request(kMsgTriggers) + "wrong type for triggers"},
      {"zone with defaults",
       R"({"name":"Drive","kind":"zone","shape":)" + std::string(kTriangle) + R"(,"triggers":{"entered":true}})",
       Request(kMsgZoneTriggers)},
      {"zone with triggers off",
       R"({"name":"Drive","kind":"zone","shape":)" + std::string(kTriangle) + R"(,"triggers":{"entered":true,)" +
           kZoneOff + "}}",
       "ok"},
      {"zone hiding",
       R"({"name":"Drive","kind":"zone","shape":)" + std::string(kTriangle) + R"(,"triggers":{)" + kZoneOff +
           R"(,"occluded":{"enabled":true}}})",
       Request(kMsgZoneTriggers)},
      {"loitering 4 enabled", Object(R"("triggers":{"loitering":{"enabled":true,"seconds":4}})"),
       Request(kMsgLoitering)},
      {"loitering 4 disabled", Object(R"("triggers":{"loitering":{"enabled":false,"seconds":4}})"), "ok"},
      {"loitering 3601", Object(R"("triggers":{"loitering":{"enabled":true,"seconds":3601}})"), Request(kMsgLoitering)},
      {"occluded 0", Object(R"("triggers":{"occluded":{"seconds":0}})"), "ok"},
      {"occluded 2 disabled", Object(R"("triggers":{"occluded":{"seconds":2}})"), Request(kMsgOccluded)},
      {"occluded 3601", Object(R"("triggers":{"occluded":{"seconds":3601}})"), Request(kMsgOccluded)},
      {"distance 0", Object(R"("triggers":{"distance_m":0})"), "ok"},
      {"distance minus 0", Object(R"("triggers":{"distance_m":-0.0})"), "ok"},
      {"distance 3", Object(R"("triggers":{"distance_m":3})"), "ok"},
      {"distance 3.01", Object(R"("triggers":{"distance_m":3.01})"), Request(kMsgDistance)},
      {"distance -0.1", Object(R"("triggers":{"distance_m":-0.1})"), Request(kMsgDistance)},
      {"distance 1e308", Object(R"("triggers":{"distance_m":1e308})"), Request(kMsgDistance)},
      {"distance null", Object(R"("triggers":{"distance_m":null})"), "ok"},
      {"sensitivity", Object(R"("sensitivity":"max")"), Request(kMsgSensitivity)},
      {"schedule null kept", Object(R"("schedule":null)"), "ok"},
      {"schedule a number", Object(R"("schedule":5)"), Request(kMsgSchedule)},
      {"schedule without mode", Object(R"("schedule":{"from":"07:00"})"), Request(kMsgSchedule)},
      {"schedule mode a number", Object(R"("schedule":{"mode":1})"), Request(kMsgSchedule)},
      {"schedule mode unknown", Object(R"("schedule":{"mode":"sometimes"})"), Request(kMsgScheduleMode)},
      {"always with windows", Object(R"("schedule":{"mode":"always","windows":[]})"), Request(kMsgSchedule)},
      {"always with from and to", Object(R"("schedule":{"mode":"always","from":"7:00","days":[9]})"), "ok"},
      {"window", Object(R"("schedule":{"mode":"window","from":"22:00","to":"06:00","days":[1,7]})"), "ok"},
      {"window one hour digit", Object(R"("schedule":{"mode":"window","from":"7:00","to":"08:00"})"),
       Request(kMsgWindow)},
      {"window 24:00", Object(R"("schedule":{"mode":"window","from":"07:00","to":"24:00"})"), Request(kMsgWindow)},
      {"window without to", Object(R"("schedule":{"mode":"window","from":"07:00"})"), Request(kMsgWindow)},
      {"window day 0", Object(R"("schedule":{"mode":"window","from":"07:00","to":"08:00","days":[0]})"),
       Request(kMsgDays)},
      {"window days of text", Object(R"("schedule":{"mode":"window","from":"07:00","to":"08:00","days":["1"]})"),
       Request(kMsgSchedule)},
      {"rule schedule",
       Object(
           R"("schedule":{"mode":"schedule","windows":[{"from":"07:00","to":"08:00"}],"rrule":"FREQ=WEEKLY;BYDAY=MO,SA"})"),
       "ok"},
      {"rule schedule unknown member", Object(R"("schedule":{"mode":"schedule","window":[]})"), Request(kMsgSchedule)},
      {"rule schedule bad start",
       Object(R"("schedule":{"mode":"schedule","windows":[{"from":"07:00","to":"08:00"}],"start":"2026-13-01"})"),
       "compiler"},
      {"cooldown 86400", Object(R"("cooldown_seconds":86400)"), "ok"},
      {"cooldown -1", Object(R"("cooldown_seconds":-1)"), Request(kMsgCooldown)},
      {"cooldown 86401", Object(R"("cooldown_seconds":86401)"), Request(kMsgCooldown)},
      {"an invalid action", Object(R"("actions":[{"kind":"http_post","url":"ftp://h/"}])"), Request(kMsgAction)},
      {"a valid action", Object(R"("actions":[{"kind":"http_post","url":"https://h/"}])"), "ok"},
      {"empty class", Object(R"("class":"")"), Request(kMsgClass)},
      {"class of 33 bytes", Object(R"("class":")" + std::string(33, 'c') + R"(")"), Request(kMsgClass)},
      {"class of 32 bytes", Object(R"("class":")" + std::string(32, 'c') + R"(")"), "ok"},
      {"from_detection", Object(R"("from_detection":"det_1")"),
       std::string("422 unknown_detection ") + kMsgDetectionOnChange},
  };
  for (const Case& c : cases) {
    std::string got = Created(c.body);
    if (c.want == "compiler") {
      // The rule schedule compiler's own words, without "rules: invalid: ".
      EXPECT_TRUE(got.starts_with("422 invalid_request ") && got.find("rules: invalid") == std::string::npos &&
                  got != Request(kMsgSchedule))
          << c.name << ": " << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ApplyTest, NineActionsAreTooMany) {
  std::string actions;
  for (int i = 0; i < 9; ++i) actions += std::string(i ? "," : "") + R"({"kind":"http_post","url":"https://h/"})";
  EXPECT_EQ(Created(Object(R"("actions":[)" + actions + "]")), Request(kMsgCooldown));
}

TEST(ApplyTest, ShapeRefusals) {
  struct Case {
    std::string name, kind, shape, want;
  };
  const std::vector<Case> cases = {
      {"box of exactly 1 %", "object", R"({"box":{"x":0.1,"y":0.1,"w":0.1,"h":0.1}})", "ok"},
      {"box 0.1 by 0.09", "object", R"({"box":{"x":0.1,"y":0.1,"w":0.1,"h":0.09}})", Shape(kMsgBox)},
      {"box of 0.009999", "object", R"({"box":{"x":0.1,"y":0.1,"w":0.009999,"h":1}})", Shape(kMsgBox)},
      {"box past the edge", "object", R"({"box":{"x":0.95,"y":0.1,"w":0.1,"h":0.5}})", Shape(kMsgBox)},
      {"box at 1e308", "object", R"({"box":{"x":1e308,"y":0.1,"w":0.1,"h":0.5}})", Shape(kMsgBox)},
      {"box at minus 0", "object", R"({"box":{"x":-0.0,"y":-0,"w":0.5,"h":0.5}})", "ok"},
      {"box of capitals", "object", R"({"box":{"X":0.1,"Y":0.1,"W":0.5,"H":0.5}})", "ok"},
      {"box of text", "object", R"({"box":{"x":"0","y":0.1,"w":0.5,"h":0.5}})", Shape(zones::kMsgZoneTypes)},
      {"box and polygon", "object",
       R"({"box":{"x":0.1,"y":0.1,"w":0.5,"h":0.5},"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})", Shape(kMsgShape)},
      {"neither", "object", R"({})", Shape(kMsgShape)},
      {"shapes alone do not count", "zone", R"({"shapes":[]})", Shape(kMsgShape)},
      {"not an object", "object", R"([1,2])", Shape(kMsgShape)},
      {"unknown member", "object", R"({"circle":{}})", Shape(kMsgShape)},
      {"nested shape", "object", R"({"shape":{"box":{"x":0.1,"y":0.1,"w":0.5,"h":0.5}}})", Shape(kMsgShape)},
      {"object with include", "object", R"({"include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}]})",
       Shape(kMsgObjectShape)},
      {"object with aspect", "object", R"({"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]],"aspect":1.5})",
       Shape(kMsgObjectShape)},
      {"object with a shape list", "object",
       R"({"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]],"shapes":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4,"mode":"include"}]})",
       Shape(kMsgObjectShape)},
      {"object polygon", "object", kTriangle, "ok"},
      {"object crossing polygon", "object", R"({"polygon":[[0.1,0.1],[0.5,0.5],[0.5,0.1],[0.1,0.5]]})",
       Shape("a polygon must not cross or touch itself")},
      {"zone include", "zone", R"({"include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}]})", "ok"},
      {"zone include aspect 0", "zone", R"({"include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}],"aspect":0})",
       Shape("aspect is left out or 0.25 to 4")},
      {"zone include of a number", "zone", R"({"include":1})", Shape(zones::kMsgZoneTypes)},
  };
  for (const Case& c : cases) {
    std::string body = R"({"name":"n","kind":")" + c.kind + R"(","shape":)" + c.shape;
    if (c.kind == "zone") body += std::string(R"(,"triggers":{)") + kZoneOff + "}";
    EXPECT_EQ(Created(body + "}"), c.want) << c.name;
  }
}

TEST(ApplyTest, StoresWhatItValidated) {
  LockDef def = Defaults();
  ASSERT_EQ(Outcome(def, Object(R"("triggers":{"occluded":{"seconds":0},"distance_m":null})")), "ok");
  EXPECT_EQ(def.triggers.occluded.seconds, 10);
  EXPECT_FALSE(def.triggers.distance_m.has_value());
  EXPECT_EQ(def.shape, Json::parse(R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})"));

  // A zone of shapes is stored in the zone's own form (a rotation of 0
  // left out).
  LockDef zone = Defaults();
  ASSERT_EQ(Outcome(zone, std::string(R"({"name":"z","kind":"zone","triggers":{)") + kZoneOff +
                              R"(},"shape":{"include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4,"rotation":0}],)"
                              R"("exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05}]}})"),
            "ok");
  EXPECT_EQ(zone.shape, Json::parse(R"({"include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}],)"
                                    R"("exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05}]})"));
}

TEST(ApplyTest, ChangesMergeOverTheStoredDefinition) {
  LockDef def = Defaults();
  ASSERT_EQ(Outcome(def, Object(R"("class":"bicycle","triggers":{"loitering":{"enabled":true,"seconds":30}})")), "ok");
  // Only entered: the rest of the triggers stay as stored, loitering's
  // seconds too.
  ASSERT_EQ(Outcome(def, R"({"triggers":{"entered":true,"loitering":{"enabled":false}}})"), "ok");
  EXPECT_TRUE(def.triggers.entered);
  EXPECT_TRUE(def.triggers.moved);
  EXPECT_FALSE(def.triggers.loitering.enabled);
  EXPECT_EQ(def.triggers.loitering.seconds, 30);
  // A null class or shape leaves the stored one.
  ASSERT_EQ(Outcome(def, R"({"class":null,"shape":null})"), "ok");
  EXPECT_EQ(def.cls, "bicycle");
  EXPECT_TRUE(def.shape.contains("box"));
  // A change that leaves out the shape does not check it again, even with
  // a new kind; one that sends it does.
  def.shape = Json::parse(R"({"box":{"x":0.9,"y":0.9,"w":0.5,"h":0.5}})");
  EXPECT_EQ(Outcome(def, R"({"sensitivity":"high"})"), "ok");
  EXPECT_EQ(Outcome(def, R"({"shape":{"box":{"x":0.9,"y":0.9,"w":0.5,"h":0.5}}})"), Shape(kMsgBox));
  LockDef changed = def;
  EXPECT_EQ(Outcome(changed, R"({"from_detection":"det_0"})"),
            std::string("422 unknown_detection ") + kMsgDetectionOnChange);
}

TEST(ApplyTest, ZoneOutlineSentBackKeepsItsShapes) {
  LockDef def = Defaults();
  ASSERT_EQ(Outcome(def, std::string(R"({"name":"z","kind":"zone","triggers":{)") + kZoneOff +
                             R"(},"shape":{"include":[{"type":"ellipse","cx":0.5,"cy":0.5,"rx":0.2,"ry":0.2}]}})"),
            "ok");
  const Json stored = def.shape;
  Json outline = Json::array();
  for (const auto& p : vision::geom::Zone::FromJson(stored).Outline()) outline.push_back(Json::array({p.x, p.y}));
  ASSERT_EQ(Outcome(def, R"({"shape":{"polygon":)" + outline.dump() + "}}"), "ok");
  EXPECT_EQ(def.shape, stored);
  ASSERT_EQ(Outcome(def, std::string(R"({"shape":)") + kTriangle + "}"), "ok");
  EXPECT_EQ(def.shape, Json::parse(kTriangle));
}

TEST(JsonFieldErrorTest, WordsEachFailure) {
  EXPECT_EQ(JsonFieldError(json::TypeError("loitering.seconds")), "wrong type for loitering.seconds");
  EXPECT_EQ(JsonFieldError(json::DecodeError("json: unknown field \"x\"")), "unknown field \"x\"");
  EXPECT_EQ(JsonFieldError(json::DecodeError("json: unexpected end")), "not valid JSON");
  EXPECT_EQ(JsonFieldError(std::runtime_error("json: unknown field \"x\"")), "not valid JSON");
}

}  // namespace
}  // namespace tavrel::locks
