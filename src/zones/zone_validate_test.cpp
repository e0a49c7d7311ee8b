#include "zones/zone_validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "rules/rule_json.h"
#include "zones/zone_def_testing.h"

namespace tavrel::zones {
namespace {

using json::Json;
using testing::FakeLookups;
using testing::MinimalBody;

// The message of the refusal, or "" when the body passes.
std::string Refusal(const Json& body, FakeLookups& lookups, const ZoneDef* prior = nullptr, ZoneDef* out = nullptr) {
  try {
    ZoneDef def = ZoneDefFrom(prior, ParseZoneInput(body), lookups);
    if (out != nullptr) *out = def;
    return "";
  } catch (const ZoneDefError& e) {
    return e.Msg();
  }
}

Json With(Json patch) {
  Json body = MinimalBody();
  body.update(patch);
  return body;
}

Json Bindings(size_t n) {
  Json list = Json::array();
  for (size_t i = 0; i < n; ++i) list.push_back({{"did", "cam" + std::to_string(i + 1)}, {"zone_id", "door"}});
  return list;
}

Json Windows(size_t n) { return Json(std::vector<Json>(n, Json{{"from", "08:00"}, {"to", "18:00"}})); }

Json Exceptions(size_t n) {
  Json list = Json::array();
  for (const auto& date : testing::Dates(n)) list.push_back({{"date", date}, {"state", "open"}});
  return list;
}

Json Line(Json line, std::string direction = "") {
  Json b{{"did", "cam1"}, {"zone_id", "door"}, {"line", std::move(line)}};
  if (!direction.empty()) b["direction"] = direction;
  return Json{{"did_zones", Json::array({b})}};
}

const Json kFlat = Json::parse("[[0.1, 0.5], [0.9, 0.5]]");

struct Case {
  const char* what;
  Json patch;
  std::string msg;  // "" passes
};

class ZoneDefFromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 3; i <= 9; ++i) lookups.cameras["cam" + std::to_string(i)] = {"door"};
  }
  FakeLookups lookups;
};

TEST_F(ZoneDefFromTest, EveryLimitAndMessageInOrder) {
  const std::string line_form = "did_zones line is [[x,y],[x,y]] with direction, or {a, b, direction}";
  const std::vector<Case> cases = {
      {"no name", {{"name", nullptr}}, "name must be 1 to 64 characters"},
      {"padded name", {{"name", " Pool"}}, "name must be 1 to 64 characters"},
      {"65 characters", {{"name", std::string(65, 'x')}}, "name must be 1 to 64 characters"},
      {"64 characters", {{"name", std::string(64, 'x')}}, ""},
      {"name first", {{"name", ""}, {"did_zones", Json::array()}}, "name must be 1 to 64 characters"},
      {"no bindings", {{"did_zones", Json::array()}}, "did_zones must have 1 to 8 entries"},
      {"nine bindings", {{"did_zones", Bindings(9)}}, "did_zones must have 1 to 8 entries"},
      {"eight bindings", {{"did_zones", Bindings(8)}}, ""},
      {"malformed did",
       {{"did_zones", {{{"did", "bad id!"}, {"zone_id", "door"}}}}},
       "did_zones holds a malformed did"},
      {"unknown camera",
       {{"did_zones", {{{"did", "cam99"}, {"zone_id", "door"}}}}},
       "did_zones names a camera the worker does not have"},
      {"malformed zone",
       {{"did_zones", {{{"did", "cam1"}, {"zone_id", "a b"}}}}},
       "did_zones holds a malformed zone_id"},
      {"33-character zone",
       {{"did_zones", {{{"did", "cam1"}, {"zone_id", std::string(33, 'z')}}}}},
       "did_zones holds a malformed zone_id"},
      {"zone not tracked",
       {{"did_zones", {{{"did", "cam1"}, {"zone_id", "garage"}}}}},
       "did_zones names a zone that is not in the camera's tracking settings"},
      {"pair twice",
       {{"did_zones", {{{"did", "cam1"}, {"zone_id", "door"}}, {{"did", "mihome:cam1"}, {"zone_id", "door"}}}}},
       "did_zones repeats a camera and zone"},
      {"one camera, two zones",
       {{"did_zones", {{{"did", "cam1"}, {"zone_id", "door"}}, {{"did", "cam1"}, {"zone_id", "yard"}}}}},
       ""},
      {"null line", Line(nullptr), ""},
      {"direction alone", {{"did_zones", {{{"did", "cam1"}, {"zone_id", "door"}, {"direction", "left"}}}}}, line_form},
      {"list with side", Line(kFlat, "left"), ""},
      {"list without side", Line(kFlat), "did_zones line needs a direction: the side that is inside"},
      {"list too short", Line(Json::parse("[[0.1, 0.5], [0.105, 0.5]]"), "left"),
       "did_zones line: trigger.line is too short"},
      {"three points", Line(Json::parse("[[0.1, 0.5], [0.9, 0.5], [0.5, 0.9]]"), "left"),
       "did_zones line: trigger.line must be two points"},
      {"point outside", Line(Json::parse("[[0.1, 0.5], [1.5, 0.5]]"), "left"),
       "did_zones line: trigger.line points must be within 0..1"},
      {"bad side", Line(kFlat, "up"), "did_zones line: trigger.direction must be left or right"},
      {"list of numbers", Line(Json::parse("[0.1, 0.5]"), "left"), line_form},
      {"line text", Line("ab", "left"), line_form},
      {"object line", Line({{"a", {0.1, 0.5}}, {"b", {0.9, 0.5}}, {"direction", "a_to_b"}}), ""},
      {"object both ways", Line({{"a", {0.1, 0.5}}, {"b", {0.9, 0.5}}, {"direction", "both"}}),
       "did_zones line needs a direction: a_to_b or b_to_a, the crossing that goes in"},
      {"object with side", Line({{"a", {0.1, 0.5}}, {"b", {0.9, 0.5}}, {"direction", "a_to_b"}}, "left"),
       "did_zones: with a line {a, b, direction} the direction goes in the line"},
      {"object extra key", Line({{"a", {0.1, 0.5}}, {"b", {0.9, 0.5}}, {"c", 1}}), line_form},
      {"object one point", Line({{"a", {0.1, 0.5}}, {"b", {0.1, 0.5}}, {"direction", "b_to_a"}}),
       "did_zones line: a line has two different points"},
      {"14 windows", {{"schedule", {{"open", Windows(14)}}}}, ""},
      {"15 windows", {{"schedule", {{"open", Windows(15)}}}}, "schedule has too many entries"},
      {"366 exceptions", {{"schedule", {{"exceptions", Exceptions(366)}}}}, ""},
      {"367 exceptions", {{"schedule", {{"exceptions", Exceptions(367)}}}}, "schedule has too many entries"},
      {"short clock",
       {{"schedule", {{"open", {{{"from", "8:00"}, {"to", "18:00"}}}}}}},
       "schedule.open: from and to are HH:MM, days 1 (Monday) to 7"},
      {"day 0",
       {{"schedule", {{"open", {{{"from", "08:00"}, {"to", "18:00"}, {"days", {0}}}}}}}},
       "schedule.open: from and to are HH:MM, days 1 (Monday) to 7"},
      {"eight days",
       {{"schedule", {{"open", {{{"from", "08:00"}, {"to", "18:00"}, {"days", {1, 2, 3, 4, 5, 6, 7, 1}}}}}}}},
       "schedule.open: from and to are HH:MM, days 1 (Monday) to 7"},
      {"30 February",
       {{"schedule", {{"exceptions", {{{"date", "2025-02-30"}, {"state", "open"}}}}}}},
       "schedule.exceptions: dates are YYYY-MM-DD, each once"},
      {"one-digit month",
       {{"schedule", {{"exceptions", {{{"date", "2025-2-03"}, {"state", "open"}}}}}}},
       "schedule.exceptions: dates are YYYY-MM-DD, each once"},
      {"date twice",
       {{"schedule",
         {{"exceptions",
           {{{"date", "2025-03-01"}, {"state", "open"}}, {{"date", "2025-03-01"}, {"state", "closed"}}}}}}},
       "schedule.exceptions: dates are YYYY-MM-DD, each once"},
      {"state auto",
       {{"schedule", {{"exceptions", {{{"date", "2025-03-01"}, {"state", "auto"}}}}}}},
       "schedule.exceptions: state is open, closed or supervised"},
      {"17 exempt groups",
       {{"exempt_groups", std::vector<std::string>(17, "grp_0000000000000001")}},
       "at most 16 exempt_groups"},
      {"unknown group",
       {{"exempt_groups", {"grp_0000000000000009"}}},
       "exempt_groups names a group the worker does not have"},
      {"not a group id",
       {{"exempt_groups", {"0000000000000001"}}},
       "exempt_groups names a group the worker does not have"},
      {"17 duty points",
       {{"duty_point_ids", std::vector<std::string>(17, "cpt_00000000000000aa")}},
       "at most 16 duty_point_ids"},
      {"16 duty points, repeated", {{"duty_point_ids", std::vector<std::string>(16, "cpt_00000000000000aa")}}, ""},
      {"malformed point", {{"duty_point_ids", {"cpt_AA"}}}, "duty_point_ids holds a malformed id"},
      {"unknown point",
       {{"duty_point_ids", {"cpt_00000000000000bb"}}},
       "duty_point_ids names a check-in point the worker does not have"},
      {"six methods",
       {{"duty_methods", {"zone", "zone", "zone", "zone", "zone", "zone"}}},
       "duty_methods has too many entries"},
      {"method walk", {{"duty_methods", {"walk"}}}, "duty_methods must be manual, gesture, door, presence or zone"},
      {"no methods", {{"duty_methods", Json::array()}}, ""},
      {"zone twice", {{"duty_methods", {"zone", "zone"}}}, ""},
      {"duty 14", {{"duty_max_minutes", 14}}, "duty_max_minutes must be 15 to 1440"},
      {"duty 1441", {{"duty_max_minutes", 1441}}, "duty_max_minutes must be 15 to 1440"},
      {"duty 15", {{"duty_max_minutes", 15}}, ""},
      {"duty 1440", {{"duty_max_minutes", 1440}}, ""},
      {"min 0", {{"min_seconds", 0}}, "min_seconds must be 1 to 60"},
      {"min 61", {{"min_seconds", 61}}, "min_seconds must be 1 to 60"},
      {"min 60", {{"min_seconds", 60}}, ""},
      {"repeat 29", {{"repeat_seconds", 29}}, "repeat_seconds must be 0 (once) or 30 to 3600"},
      {"repeat 3601", {{"repeat_seconds", 3601}}, "repeat_seconds must be 0 (once) or 30 to 3600"},
      {"repeat 0", {{"repeat_seconds", 0}}, ""},
      {"repeat 30", {{"repeat_seconds", 30}}, ""},
      {"repeat 3600", {{"repeat_seconds", 3600}}, ""},
      {"grace -1", {{"recognition_grace_seconds", -1}}, "recognition_grace_seconds must be 0 to 10"},
      {"grace 11", {{"recognition_grace_seconds", 11}}, "recognition_grace_seconds must be 0 to 10"},
      {"grace 10", {{"recognition_grace_seconds", 10}}, ""},
      {"nine actions", {{"actions", std::vector<Json>(9, Json{{"kind", "sound"}})}}, "actions: at most 8 actions"},
      {"no actions", {{"actions", Json::array()}}, ""},
      {"escalate action", {{"actions", {{{"kind", "escalate"}}}}}, "actions: a zone rule escalates by its escalate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(With(c.patch), lookups), c.msg) << c.what;
  }
}

TEST_F(ZoneDefFromTest, DefaultsOfAMinimalBody) {
  ZoneDef def;
  ASSERT_EQ(Refusal(MinimalBody(), lookups, nullptr, &def), "");
  EXPECT_TRUE(def.enabled);
  EXPECT_TRUE(def.schedule.open.empty() && def.schedule.exceptions.empty());
  EXPECT_TRUE(def.exempt_groups.empty() && def.duty_point_ids.empty());
  EXPECT_EQ(def.duty_methods, (std::vector<std::string>{"gesture", "manual"}));
  EXPECT_EQ(def.duty_max_minutes, 480);
  EXPECT_EQ(def.min_seconds, 2);
  EXPECT_EQ(def.repeat_seconds, 60);
  EXPECT_EQ(def.recognition_grace_seconds, 4);
  ASSERT_EQ(def.actions.size(), 1u);
  EXPECT_EQ(def.actions[0], rules::Action{.kind = "notify"});
  EXPECT_TRUE(def.rules.empty());
  EXPECT_EQ(ZoneDefText(def),
            R"({"name":"Pool","enabled":true,"did_zones":[{"did":"cam1","zone_id":"door"}],)"
            R"("schedule":{"open":[],"exceptions":[]},"exempt_groups":[],"duty_point_ids":[],)"
            R"("duty_methods":["gesture","manual"],"duty_max_minutes":480,"min_seconds":2,"repeat_seconds":60,)"
            R"("recognition_grace_seconds":4,"actions":[{"kind":"notify"}]})");

  ASSERT_EQ(Refusal(With({{"actions", Json::array()}, {"duty_methods", Json::array()}}), lookups, nullptr, &def), "");
  EXPECT_TRUE(def.actions.empty());
  EXPECT_TRUE(def.duty_methods.empty());
  ASSERT_EQ(Refusal(With({{"actions", nullptr}}), lookups, nullptr, &def), "");
  EXPECT_EQ(def.actions.size(), 1u);
}

TEST_F(ZoneDefFromTest, LinesAreStoredReencodedWithTheirSide) {
  ZoneDef def;
  ASSERT_EQ(Refusal(With(Line(Json::parse("[[0.1,0.5] , [0.9,0.5]]"), "left")), lookups, nullptr, &def), "");
  EXPECT_EQ(def.did_zones[0].line.dump(), "[[0.1,0.5],[0.9,0.5]]");
  EXPECT_EQ(def.did_zones[0].side, "left");
  EXPECT_EQ(def.did_zones[0].direction, "left");
  ASSERT_EQ(def.did_zones[0].pts.size(), 2u);

  ASSERT_EQ(
      Refusal(With(Line({{"a", {0.1, 0.5}}, {"b", {0.9, 0.5}}, {"direction", "a_to_b"}})), lookups, nullptr, &def), "");
  EXPECT_EQ(def.did_zones[0].side, "right");
  EXPECT_EQ(def.did_zones[0].direction, "");
  EXPECT_EQ(def.did_zones[0].line.dump(), R"({"a":[0.1,0.5],"b":[0.9,0.5],"direction":"a_to_b"})");

  ASSERT_EQ(
      Refusal(With(Line({{"a", {0.1, 0.5}}, {"b", {0.9, 0.5}}, {"direction", "b_to_a"}})), lookups, nullptr, &def), "");
  EXPECT_EQ(def.did_zones[0].side, "left");
  // What the watcher reads back from the stored text.
  ZoneDef stored = ZoneDefFromJson(ZoneDefText(def)).WithLines();
  EXPECT_EQ(stored.did_zones[0].side, "left");
  EXPECT_EQ(stored.did_zones[0].pts, def.did_zones[0].pts);
  EXPECT_EQ(stored, def);

  ASSERT_EQ(Refusal(With({{"did_zones", {{{"did", "mihome:cam1"}, {"zone_id", "door"}}}}}), lookups, nullptr, &def),
            "");
  EXPECT_EQ(def.did_zones[0].did, "cam1");
}

TEST_F(ZoneDefFromTest, BodiesAreReadStrictly) {
  for (const char* body : {R"({"name":"x","colour":1})", R"({"name":"x","did_zones":[{"did":"cam1","zone":"a"}]})",
                           R"({"name":"x","schedule":{"open":[{"from":"08:00","to":"09:00","day":1}]}})",
                           R"({"name":"x","actions":[{"kind":"notify","loud":true}]})", R"({"name":5})", "[]", "{"}) {
    EXPECT_THROW(ParseZoneInput(std::string_view(body)), json::DecodeError) << body;
  }
  ZoneInput in = ParseZoneInput(std::string_view(R"({"rules":null})"));
  EXPECT_TRUE(in.rules_null);
  EXPECT_FALSE(in.rules);
}

struct ActionCase {
  const char* what;
  Json actions;
  std::string msg;
};

TEST(CheckActionsTest, ZoneKindsAndTheirLimits) {
  const std::string pin = "actions: pin takes no other field, once";
  const std::vector<ActionCase> cases = {
      {"keep then pin", {{{"kind", "keep"}}, {{"kind", "pin"}}}, pin},
      {"pin then keep", {{{"kind", "pin"}}, {{"kind", "keep"}}}, pin},
      {"two pins", {{{"kind", "pin"}}, {{"kind", "pin"}}}, pin},
      {"pin with level", {{{"kind", "pin"}, {"level", "normal"}}}, pin},
      {"pin", {{{"kind", "notify"}}, {{"kind", "pin"}}}, ""},
      {"zone_state with level",
       {{{"kind", "zone_state"}, {"state", "open"}, {"level", "normal"}}},
       "actions: zone_state takes state and minutes, once"},
      {"two zone_states",
       {{{"kind", "zone_state"}, {"state", "open"}}, {{"kind", "zone_state"}, {"state", "open"}}},
       "actions: zone_state takes state and minutes, once"},
      {"zone_state armed",
       {{{"kind", "zone_state"}, {"state", "armed"}}},
       "actions: zone_state's state is open, closed or supervised"},
      {"zone_state 1441",
       {{{"kind", "zone_state"}, {"state", "open"}, {"minutes", 1441}}},
       "actions: zone_state's minutes are 1 to 1440"},
      {"zone_state 1440", {{{"kind", "zone_state"}, {"state", "open"}, {"minutes", 1440}}}, ""},
      {"escalate", {{{"kind", "escalate"}, {"after_minutes", 5}}}, "actions: a zone rule escalates by its escalate"},
      {"notify until_ack",
       {{{"kind", "notify"}, {"until_ack", true}}},
       "actions: a zone rule repeats by its repeat_seconds until acknowledged"},
      {"notify repeat",
       {{{"kind", "notify"}, {"repeat_seconds", 60}}},
       "actions: a zone rule repeats by its repeat_seconds until acknowledged"},
      {"state without state",
       {{{"kind", "state"}}},
       "actions: a zone's state action names a state (the state channel always hears of incidents)"},
      {"zone state without zone", {{{"kind", "state"}, {"state", "closed"}}}, ""},
      {"unknown kind",
       {{{"kind", "webhook"}}},
       "actions: actions are notify, http_post, sound, speaker, keep (pin), state (zone_state)"},
      {"rule model's message",
       {{{"kind", "notify"}, {"level", "loud"}}},
       "actions: level must be normal, time_sensitive or critical"},
  };
  for (const auto& c : cases) {
    std::vector<rules::Action> actions = rules::ActionsFromJson(c.actions, true);
    std::string got;
    try {
      CheckActions("actions", actions);
    } catch (const ZoneDefError& e) {
      got = e.Msg();
    }
    EXPECT_EQ(got, c.msg) << c.what;
  }
  std::vector<rules::Action> actions = {rules::Action{.kind = "zone_state", .state = "open"}};
  CheckActions("actions", actions);
  EXPECT_EQ(actions[0].minutes, 60);
}

TEST(CheckLabelsTest, CountsAndMembers) {
  auto msg = [](std::optional<std::vector<std::string>> labels) {
    try {
      CheckLabels("L", labels, kZoneVehicles);
      return std::string();
    } catch (const ZoneDefError& e) {
      return e.Msg();
    }
  };
  EXPECT_EQ(msg(std::nullopt), "");
  EXPECT_EQ(msg(std::vector<std::string>{}), "L names 1 to 5 labels (leave labels out for the default)");
  EXPECT_EQ(msg(std::vector<std::string>(6, "car")), "L names 1 to 5 labels (leave labels out for the default)");
  EXPECT_EQ(msg(std::vector<std::string>{"car", "car"}), "L are bicycle, car, motorcycle, bus, truck, each once");
  EXPECT_EQ(msg(std::vector<std::string>{"plane"}), "L are bicycle, car, motorcycle, bus, truck, each once");
  EXPECT_EQ(msg(std::vector<std::string>{"truck", "car"}), "");
  EXPECT_TRUE(UniqueAccounts({"acc_a", "acc_B1"}));
  EXPECT_FALSE(UniqueAccounts({"acc_a", "acc_a"}));
  EXPECT_FALSE(UniqueAccounts({"bob"}));
}

}  // namespace
}  // namespace tavrel::zones
